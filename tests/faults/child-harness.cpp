// SPDX-License-Identifier: LGPL-2.1-or-later
// Anything that could end the process runs in a child: the test binary
// again, with its own private bus, running one InChild test.
#include "faults.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ftw.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace faults {
namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Whether the child's output shows that it ran exactly @test, and, if it
// ended of itself, finished it: a filter that matches nothing (a renamed
// test, or a shard of the run inherited from the parent) also exits 0.
bool ran_exactly(const std::string &output, const std::string &test, int status)
{
    const std::string run = "[ RUN      ] ";
    size_t runs = 0;
    for (size_t at = output.find(run); at != std::string::npos; at = output.find(run, at + 1))
        runs++;
    if (runs != 1 || output.find(run + test + "\n") == std::string::npos)
        return false;
    return !WIFEXITED(status) ||
           output.find("[==========] 1 test from 1 test suite ran.") != std::string::npos;
}

} // namespace

int run_in_child(const char *test, const std::vector<std::string> &environment)
{
    std::vector<std::string> command = testbus::self_command();
    g_autofree char *tmp = g_dir_make_tmp("virtual-input-child-XXXXXX", nullptr);
    if (command.back().empty() || tmp == nullptr)
        return -1;
    std::string name = std::string("InChild.DISABLED_") + test;
    command.push_back("--gtest_also_run_disabled_tests");
    command.push_back("--gtest_filter=" + name);
    std::vector<char *> argv;
    for (std::string &arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Nothing of the parent's run (its shard, its filter, its output file)
    // may change what the child runs.
    g_auto(GStrv) parent_env = g_get_environ();
    g_autoptr(GStrvBuilder) kept = g_strv_builder_new();
    for (char **variable = parent_env; *variable != nullptr; variable++)
        if (!g_str_has_prefix(*variable, "GTEST_"))
            g_strv_builder_add(kept, *variable);
    g_auto(GStrv) env = g_strv_builder_end(kept);
    // The child's bus lives in a directory that goes with it, even if the
    // child is ended before it can clean up.
    env = g_environ_setenv(env, "TMPDIR", tmp, TRUE);
    for (const std::string &variable : environment) {
        size_t equals = variable.find('=');
        env = g_environ_setenv(env, variable.substr(0, equals).c_str(),
                               variable.c_str() + equals + 1, TRUE);
    }
    int status = -1;
    g_autofree char *output = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                      nullptr, &status, &error))
        ADD_FAILURE() << "cannot run the child: " << error->message;
    nftw(tmp, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (output != nullptr) {
        // Shown as the child printed it, with its own messages on stderr.
        fputs(output, stdout);
        fflush(stdout);
        if (!ran_exactly(output, name, status)) {
            ADD_FAILURE() << "the child did not run exactly " << name << " (wait status " << status
                          << ")";
            return -1;
        }
    }
    return status;
}

bool exited_cleanly(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ended_by_sigterm(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

void PrintTo(const Outage &c, std::ostream *os)
{
    *os << c.child << (c.end == End::Survives ? " (survives)" : " (ends by SIGTERM)");
}

std::string child_name(const testing::TestParamInfo<Outage> &info)
{
    return info.param.child;
}

namespace {

// A child whose filter matches nothing exits 0 too; that is no pass.
TEST(ChildHarness, ChildThatRunsNoTestIsNoPass)
{
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = run_in_child("NoSuchChildTest"),
                            "the child did not run exactly InChild.DISABLED_NoSuchChildTest");
    EXPECT_FALSE(exited_cleanly(status)) << "wait status " << status;
}

TEST_P(Outages, ChildEndsAsExpected)
{
    int status = run_in_child(GetParam().child);
    if (GetParam().end == End::Survives)
        EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
    else
        EXPECT_TRUE(ended_by_sigterm(status)) << "wait status " << status;
}

} // namespace

} // namespace faults
