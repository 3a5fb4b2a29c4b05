/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What every test suite shares: sentinels, the D-Bus name of an error, and
// a fixture that starts each test from a fresh stand-in and fails it if
// GLib logged anything.
#pragma once

#include "test-bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Values no call writes by accident: gboolean is an int, and TRUE is 1.
constexpr gboolean kSentinel = 0x5a5a;
constexpr guint kCountSentinel = 0xdeadbeef;

inline std::string remote_name(const GError *error)
{
    g_autofree char *name = g_dbus_error_get_remote_error(error);
    return name ? name : "";
}

inline std::string log_text(const std::vector<std::string> &lines)
{
    std::string all;
    for (const auto &l : lines)
        all += l + "\n";
    return all;
}

class ServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standin::reset());
        testbus::take_log();
    }
    void TearDown() override
    {
        auto log = testbus::take_log();
        EXPECT_TRUE(log.empty()) << "logged:\n" << log_text(log);
    }
};
