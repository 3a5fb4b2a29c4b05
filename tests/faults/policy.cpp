// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus's policy refuses a call.
#include "faults.h"

#include "stand-in-interface.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace faults {
namespace {

struct DeniedCall {
    Function function;
    const char *interface, *member;
};

void PrintTo(const DeniedCall &c, std::ostream *os)
{
    *os << name_of(c.function) << " (" << c.interface << "." << c.member << " denied)";
}

// A test bus whose policy refuses a call; the next test's allows it again.
class DenyingBus : public Faults {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(testbus::set_denied_call(nullptr, nullptr));
        Faults::TearDown();
    }
};

class Policy : public DenyingBus, public testing::WithParamInterface<DeniedCall> {};

const DeniedCall kDeniedCalls[] = {
    {Function::Activate, service::kPortInterface, service::kActivate},
    {Function::Deactivate, service::kPortInterface, service::kDeactivate},
    {Function::NumberOfPorts, service::kPropertiesInterface, "Get"},
};

INSTANTIATE_TEST_SUITE_P(Members, Policy, testing::ValuesIn(kDeniedCalls),
                         [](const testing::TestParamInfo<DeniedCall> &info) {
                             return std::string(info.param.member);
                         });

// The bus refuses the call itself: the caller gets the bus's AccessDenied
// by name, the service never sees the call, and the other members still work.
TEST_P(Policy, DeniedCallFailsWithAccessDeniedAndNeverReachesTheService)
{
    ASSERT_TRUE(testbus::set_denied_call(GetParam().interface, GetParam().member));
    for (Function f : kFunctions) {
        Answer a;
        call(f, a);
        if (f != GetParam().function) {
            EXPECT_TRUE(a.ok) << describe(f, a);
            continue;
        }
        expect_failed_with(f, a, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
        if (a.error != nullptr) {
            EXPECT_EQ(remote_name(a.error), "org.freedesktop.DBus.Error.AccessDenied");
        }
    }
    for (const standin::Call &c : standin::calls())
        EXPECT_FALSE(c.interface == GetParam().interface && c.member == GetParam().member)
            << "the service received " << c.interface << "." << c.member;
}

// A policy that allows the service's members but not GetAll costs the proxy
// only its cache of properties, which the library never reads.
class PolicyOnGetAll : public DenyingBus {};

TEST_F(PolicyOnGetAll, DeniedGetAllLeavesEveryCallWorking)
{
    ASSERT_TRUE(testbus::set_denied_call(service::kPropertiesInterface, "GetAll"));
    for (Function f : kFunctions) {
        Answer a;
        call(f, a);
        EXPECT_TRUE(a.ok) << describe(f, a);
    }
    for (const standin::Call &c : standin::calls())
        EXPECT_NE(c.member, "GetAll");
}

} // namespace
} // namespace faults
