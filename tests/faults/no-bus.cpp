// SPDX-License-Identifier: LGPL-2.1-or-later
// No system bus at all: an address where no bus listens, or none GIO can use.
#include "faults.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace faults {
namespace {

// An address where no bus listens, or no address GIO can use.
struct NoBus {
    const char *name;
    const char *address; // NULL: the socket path of a directory that does not exist
    GQuark domain;
    gint code;
};

void PrintTo(const NoBus &c, std::ostream *os)
{
    *os << c.name;
}

const NoBus kNoBus[] = {
    {"NoSuchSocket", nullptr, G_IO_ERROR, G_IO_ERROR_NOT_FOUND},
    {"NotAnAddress", "no-transport-here", G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT},
    {"UnknownTransport", "carrier-pigeon:coop=loft", G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT},
};

// Each address in a child that sees it from its start: changing the
// environment here would race with GDBus's threads reading it.
class NoBusAtAll : public Faults, public testing::WithParamInterface<NoBus> {};

INSTANTIATE_TEST_SUITE_P(Addresses, NoBusAtAll, testing::ValuesIn(kNoBus),
                         [](const testing::TestParamInfo<NoBus> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(NoBusAtAll, EveryCallFailsWithGiosError)
{
    std::string address = GetParam().address
                              ? GetParam().address
                              : "unix:path=" + testbus::address().substr(10) + ".gone/socket";
    int status = run_in_child("EveryCallFailsWithNoBus",
                              {"VIRTUAL_INPUT_TEST_SYSTEM_BUS_ADDRESS=" + address,
                               std::string("VIRTUAL_INPUT_NO_BUS=") + GetParam().name});
    EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
    expect_every_call_works("here, on the test bus");
}

// Nobody in the child holds the system bus, so GIO reads the address anew
// for each call.
TEST(InChild, DISABLED_EveryCallFailsWithNoBus)
{
    const char *name = g_getenv("VIRTUAL_INPUT_NO_BUS");
    const NoBus *no_bus = nullptr;
    for (const NoBus &c : kNoBus)
        if (g_strcmp0(c.name, name) == 0)
            no_bus = &c;
    ASSERT_NE(no_bus, nullptr) << "VIRTUAL_INPUT_NO_BUS names no case: " << (name ? name : "");
    testbus::take_log();
    expect_every_call_fails(name);

    gboolean result = kSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, no_bus->domain, no_bus->code))
        << g_quark_to_string(error->domain) << " " << error->code << ": " << error->message;
    auto log = testbus::take_log();
    EXPECT_TRUE(log.empty()) << "logged:\n" << log_text(log);
}

} // namespace
} // namespace faults
