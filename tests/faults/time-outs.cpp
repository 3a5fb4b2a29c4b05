// SPDX-License-Identifier: LGPL-2.1-or-later
// A hung service, one that never answers the call, one that never takes its
// name: every function fails after GIO's time-outs (ctest label slow).
#include "faults.h"

#include "stand-in-interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace faults {
namespace {

constexpr gint64 kGioTimeOutUs = 25 * G_USEC_PER_SEC;

void expect_timed_out_after(Function f, const Answer &a, int time_outs)
{
    expect_failed_with(f, a, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    EXPECT_GE(a.us, time_outs * kGioTimeOutUs - G_USEC_PER_SEC / 2) << name_of(f);
    EXPECT_LT(a.us, (time_outs + 1) * kGioTimeOutUs - G_USEC_PER_SEC) << name_of(f);
}

// A hung service, deaf to the standard interfaces too: the proxy waits out
// GIO's time-out for the properties, then the call waits it out again.
TEST(InChild, DISABLED_SlowHungService)
{
    ASSERT_TRUE(standin::reset());
    ASSERT_TRUE(standin::stop_answering());
    Answer answers[3];
    call_each_at_once(answers);
    for (int i = 0; i < 3; i++)
        expect_timed_out_after(kFunctions[i], answers[i], 2);
    // Each call reached the service: first the properties, then the member.
    std::vector<std::string> members;
    for (const standin::Call &c : standin::calls())
        members.push_back(c.member);
    EXPECT_EQ(std::count(members.begin(), members.end(), "GetAll"), 3);
    EXPECT_EQ(std::count(members.begin(), members.end(), service::kActivate), 1);
    EXPECT_EQ(std::count(members.begin(), members.end(), service::kDeactivate), 1);
    EXPECT_EQ(std::count(members.begin(), members.end(), "Get"), 1);
}

// A service that answers its properties but never the call: one time-out.
TEST(InChild, DISABLED_SlowServiceThatNeverAnswersTheCall)
{
    ASSERT_TRUE(standin::reset());
    ASSERT_TRUE(standin::set_port_delay(1, 60000));
    Answer a;
    call(Function::Activate, a);
    expect_timed_out_after(Function::Activate, a, 1);
    // The answer that comes late must not be taken for the next call's.
    ASSERT_TRUE(standin::quit());
}

// The bus starts a program that never takes the name: the proxy's request
// to start the service waits out GIO's time-out.
TEST(InChild, DISABLED_SlowServiceThatNeverTakesItsName)
{
    ASSERT_TRUE(standin::quit());
    ASSERT_TRUE(testbus::set_service_exec(never_own_command()));
    Answer answers[3];
    call_each_at_once(answers);
    for (int i = 0; i < 3; i++)
        expect_timed_out_after(kFunctions[i], answers[i], 1);
}

// Each in a child of its own, all at once, so that the suite waits about
// 50 s in all.
TEST(Slow, EveryFunctionFailsCleanlyAfterItsBound)
{
    const char *children[] = {"SlowHungService", "SlowServiceThatNeverAnswersTheCall",
                              "SlowServiceThatNeverTakesItsName"};
    int status[3] = {-1, -1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] { status[i] = run_in_child(children[i]); });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(exited_cleanly(status[i])) << children[i] << ": wait status " << status[i];
}

} // namespace
} // namespace faults
