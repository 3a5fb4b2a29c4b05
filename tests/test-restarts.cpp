// SPDX-License-Identifier: LGPL-2.1-or-later
// 16 threads call while the service is killed under them again and again
// and started anew by the bus's activation. Every call is held against what
// the service's instances wrote to their call log as they received and
// answered it (tests/restart-load.h), and the process must give back what
// it held.
#include "restart-load.h"
#include "stand-in-interface.h"
#include "test-fixture.h"

#include <glib/gstdio.h>

#include <csignal>

namespace {

constexpr guint kMaxPorts = 1000000;
constexpr int kThreads = 16, kCalls = 600, kKills = 10;
// The warm-up takes the ports below this one.
constexpr gint kFirstPort = 1000;

class Restarts : public testing::Test {
protected:
    void SetUp() override
    {
        g_autofree char *dir = g_dir_make_tmp("virtual-input-calls-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        log_ = dir_ + "/calls.log";
        ASSERT_TRUE(restarts::log_calls(log_, kMaxPorts));
        ASSERT_TRUE(standin::reset());
        testbus::take_log();
    }
    void TearDown() override
    {
        EXPECT_TRUE(standin::quit());
        testbus::set_service_exec("");
        g_unlink(log_.c_str());
        g_rmdir(dir_.c_str());
        auto log = testbus::take_log();
        EXPECT_TRUE(log.empty()) << "logged:\n" << log_text(log);
    }

    std::string dir_, log_;
};

bool kill_service(int)
{
    guint32 pid = testbus::service_pid();
    return pid != 0 && kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

TEST_F(Restarts, EveryCallIsAccountedForWhileTheServiceIsKilledAgainAndAgain)
{
    // What GIO sets up once for a process (its worker thread, the bus's
    // connection) is set up before the holdings are read.
    restarts::Run warm_up = restarts::run(kThreads, 4, 0, 0, nullptr);
    ASSERT_TRUE(std::all_of(warm_up.calls.begin(), warm_up.calls.end(),
                            [](const restarts::Call &c) { return c.ok; }));
    goffset from = restarts::log_size(log_);

    restarts::Run run = restarts::run(kThreads, kCalls, kFirstPort, kKills, kill_service);

    std::vector<restarts::Record> records;
    ASSERT_TRUE(restarts::read_log(log_, from, records));
    restarts::Account account = restarts::account(run, records, kMaxPorts);
    for (const std::string &problem : account.problems)
        ADD_FAILURE() << problem;
    EXPECT_EQ(account.n_problems, 0);
    EXPECT_EQ(account.calls, kThreads * kCalls);
    EXPECT_EQ(run.restarts.size(), static_cast<size_t>(kKills));
    // Every instance answered a call before the next kill, and the last one
    // the calls after it.
    EXPECT_EQ(account.instances, kKills + 1);

    std::string errors;
    for (const auto &entry : account.errors)
        errors += ", " + std::to_string(entry.second) + " " + entry.first;
    printf("%d calls, %d failed%s; the service received %d of them (answered %d); %d "
           "instances; longest call %.1f ms\n",
           account.calls, account.calls - account.succeeded, errors.c_str(),
           account.received_then_failed, account.answered_then_failed, account.instances,
           static_cast<double>(account.longest) / 1000);
    printf("holdings before and after: heap %zu and %zu bytes, %d and %d descriptors, %d and %d "
           "threads\n",
           run.before.heap, run.after.heap, run.before.fds, run.after.fds, run.before.threads,
           run.after.threads);
    // GIO's shared connection may be there at one reading and not the other.
    EXPECT_LE(run.after.fds, run.before.fds + 1);
    EXPECT_LE(run.after.threads, run.before.threads);
    if (testbus::heap_is_measurable()) {
        size_t grown = run.after.heap > run.before.heap ? run.after.heap - run.before.heap : 0;
        EXPECT_LT(grown, 64u * kThreads * kCalls) << grown << " bytes";
    }
}

} // namespace
