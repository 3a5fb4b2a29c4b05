// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus cannot start the service, or the service it starts crashes at
// start-up.
#include "faults.h"

#include "stand-in-interface.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace faults {
namespace {

struct BrokenActivation {
    const char *name;
    const char *exec; // the activation file's Exec line; NULL: a program that never takes the name
    guint start_timeout; // the bus's, in ms; 0: longer than the caller's
    gint code; // in G_DBUS_ERROR
    const char *remote_name;
};

void PrintTo(const BrokenActivation &c, std::ostream *os)
{
    *os << c.name << " (Exec=" << (c.exec ? c.exec : "a program that never takes the name") << ")";
}

// A test bus whose activation file starts something else than the stand-in;
// the next test's starts the stand-in again.
class OtherExec : public Faults {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(testbus::set_service_exec(""));
        EXPECT_TRUE(testbus::set_start_timeout(0));
        Faults::TearDown();
    }
};

class Activation : public OtherExec, public testing::WithParamInterface<BrokenActivation> {};

const BrokenActivation kBrokenActivations[] = {
    {"ExecDoesNotExist", "/nonexistent/virtual-input-service", 0, G_DBUS_ERROR_SPAWN_EXEC_FAILED,
     "org.freedesktop.DBus.Error.Spawn.ExecFailed"},
    {"ProgramExitsWithoutTheName", "/bin/false", 0, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
     "org.freedesktop.DBus.Error.Spawn.ChildExited"},
    // The bus's own limit (25 s on a stock system bus, counted from the
    // first request) ends the wait before the caller's does.
    {"BusGivesUpOnAProgramThatNeverTakesTheName", nullptr, 300, G_DBUS_ERROR_TIMED_OUT,
     "org.freedesktop.DBus.Error.TimedOut"},
};

INSTANTIATE_TEST_SUITE_P(Files, Activation, testing::ValuesIn(kBrokenActivations),
                         [](const testing::TestParamInfo<BrokenActivation> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(Activation, EveryCallFailsWithTheBussError)
{
    ASSERT_TRUE(standin::quit());
    ASSERT_TRUE(testbus::set_start_timeout(GetParam().start_timeout));
    ASSERT_TRUE(testbus::set_service_exec(GetParam().exec ? GetParam().exec : never_own_command()));
    Answer answers[3];
    call_each_at_once(answers);
    for (int i = 0; i < 3; i++) {
        expect_failed_with(kFunctions[i], answers[i], G_DBUS_ERROR, GetParam().code);
        if (answers[i].error != nullptr) {
            EXPECT_EQ(remote_name(answers[i].error), GetParam().remote_name);
        }
    }
}

struct Crash {
    const char *name;
    const char *argument; // the stand-in's
    // The bus's NoReply may come instead of ServiceUnknown: the caller's proxy
    // lost the race with the exit and found no owner, so the call went to the
    // service's name, which started it once more, and it exited unanswered.
    bool or_no_reply;
};

void PrintTo(const Crash &c, std::ostream *os)
{
    *os << c.name << " (stand-in " << c.argument << ")";
}

class CrashAtStartUp : public OtherExec, public testing::WithParamInterface<Crash> {};

const Crash kCrashes[] = {
    {"ExitsAsSoonAsItHasTheName", control::kExitAfterNameArgument, true},
    {"ExitsWhenAskedForItsProperties", control::kExitOnGetAllArgument, false},
};

INSTANTIATE_TEST_SUITE_P(Services, CrashAtStartUp, testing::ValuesIn(kCrashes),
                         [](const testing::TestParamInfo<Crash> &info) {
                             return std::string(info.param.name);
                         });

// Lines in @path: here, how often the bus started the service.
size_t count_lines(const std::string &path)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return 0;
    return std::count(text, text + strlen(text), '\n');
}

// GIO found the instance's unique name as the proxy set up, and the call went
// to that name once it had gone: the bus's ServiceUnknown names the instance,
// not the service, although an activation file names the service.
TEST_P(CrashAtStartUp, EveryCallFailsAndTheNextStartsTheServiceAgain)
{
    g_autofree char *dir = g_dir_make_tmp("virtual-input-starts-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string starts = std::string(dir) + "/starts";
    ASSERT_TRUE(standin::quit());
    ASSERT_TRUE(testbus::set_service_exec("/bin/sh -c 'echo >> " + starts + "; exec " +
                                          testbus::stand_in_path() + " " + GetParam().argument +
                                          "'"));
    size_t started = 0;
    std::string last_message;
    for (Function f : kFunctions) {
        Answer a;
        call(f, a);
        EXPECT_FALSE(a.ok) << name_of(f);
        EXPECT_TRUE(a.untouched) << name_of(f);
        ASSERT_NE(a.error, nullptr) << name_of(f);
        if (GetParam().or_no_reply &&
            g_error_matches(a.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
            EXPECT_EQ(remote_name(a.error), "org.freedesktop.DBus.Error.NoReply");
        } else {
            EXPECT_TRUE(g_error_matches(a.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
                << describe(f, a);
            EXPECT_EQ(remote_name(a.error), "org.freedesktop.DBus.Error.ServiceUnknown");
            // The instance's unique name; each call's is another one.
            EXPECT_TRUE(g_str_has_prefix(a.error->message, "GDBus.Error:org.freedesktop.DBus.Error."
                                                           "ServiceUnknown: The name :1."))
                << describe(f, a);
            EXPECT_NE(a.error->message, last_message) << describe(f, a);
            last_message = a.error->message;
        }
        // Each call started the service again: once when its proxy found the
        // instance, twice when its call went to the service's name.
        size_t now = count_lines(starts);
        EXPECT_GT(now, started) << describe(f, a);
        if (!GetParam().or_no_reply) {
            EXPECT_EQ(now, started + 1) << describe(f, a);
        }
        started = now;
    }
    EXPECT_EQ(testbus::service_running(), false);
    g_unlink(starts.c_str());
    g_rmdir(dir);
}

} // namespace
} // namespace faults
