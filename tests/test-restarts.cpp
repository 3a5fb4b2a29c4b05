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

#include <algorithm>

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

TEST_F(Restarts, EveryCallIsAccountedForWhileTheServiceIsKilledAgainAndAgain)
{
    // What GIO sets up once for a process (its worker thread, the bus's
    // connection) is set up before the holdings are read.
    restarts::Run warm_up = restarts::run(kThreads, 4, 0, 0, nullptr);
    ASSERT_TRUE(std::all_of(warm_up.calls.begin(), warm_up.calls.end(),
                            [](const restarts::Call &c) { return c.ok; }));
    goffset from = restarts::log_size(log_);

    restarts::Run run = restarts::run(kThreads, kCalls, kFirstPort, kKills, restarts::kill_service);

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

    printf("%s\n", restarts::summary(account, run).c_str());
    std::string kept;
    EXPECT_TRUE(restarts::gave_back(run, kept)) << "the run kept" << kept;
}

} // namespace
