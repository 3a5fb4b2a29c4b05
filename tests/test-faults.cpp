// SPDX-License-Identifier: LGPL-2.1-or-later
// The library when the service or the bus fails under it: killed, restarted,
// gone, hung, never started, crashed at start-up, or refused by the bus's
// policy; and what GIO does on its own in a set-user-ID program. Anything
// that could end the process runs in a child: the test binary again, with its
// own private bus, running one test.
#include "stand-in-interface.h"
#include "system-bus.h"
#include "test-fixture.h"

#include <virtual-input.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <ftw.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <mutex>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class Faults : public ServiceTest {};

// Blocks until the stand-in has received a call to @member, so that the
// caller's call is known to be waiting for its answer.
bool wait_for_call(const char *member)
{
    for (int i = 0; i < 5000; i++) {
        for (const standin::Call &c : standin::calls())
            if (c.member == member)
                return true;
        g_usleep(1000);
    }
    return false;
}

struct Outcome {
    gboolean ok = FALSE;
    gboolean result = kSentinel;
    GError *error = nullptr;
    ~Outcome() { g_clear_error(&error); }
};

// Activate on @port in another thread, while this one acts on the service.
class CallInThread {
public:
    explicit CallInThread(gint port)
        : thread_([this, port] {
              out_.ok = virtual_input_port_activate(port, &out_.result, &out_.error);
          })
    {
    }
    const Outcome &join()
    {
        thread_.join();
        return out_;
    }

private:
    Outcome out_;
    std::thread thread_;
};

TEST_F(Faults, ServiceKilledWhileTheCallWaitsIsNoReply)
{
    ASSERT_TRUE(standin::set_port_delay(1, 60000));
    CallInThread call(1);
    ASSERT_TRUE(wait_for_call(service::kActivate));
    guint32 pid = testbus::service_pid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

    // The bus answers for the dead service at once; a 60 s delay and a 25 s
    // time-out both mean this error can only come from the bus.
    const Outcome &out = call.join();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.result, kSentinel);
    ASSERT_NE(out.error, nullptr);
    EXPECT_TRUE(g_error_matches(out.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        << out.error->message;
    EXPECT_EQ(remote_name(out.error), "org.freedesktop.DBus.Error.NoReply");
    EXPECT_TRUE(standin::wait_gone());
}

// However the service goes between two calls, the bus starts it again for
// the next one.
TEST_F(Faults, ServiceRestartedBetweenCallsServesTheNextCall)
{
    for (int sig : {SIGKILL, SIGTERM, 0 /* asks it to quit */}) {
        ASSERT_TRUE(standin::reset());
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(virtual_input_port_activate(1, &result, &error)) << error->message;
        guint32 before = testbus::service_pid();
        ASSERT_NE(before, 0u);
        if (sig != 0)
            ASSERT_EQ(kill(static_cast<pid_t>(before), sig), 0);
        else
            ASSERT_TRUE(standin::quit());
        ASSERT_TRUE(standin::wait_gone());

        result = kSentinel;
        EXPECT_TRUE(virtual_input_port_deactivate(1, &result, &error)) << error->message;
        EXPECT_EQ(result, TRUE);
        guint n_ports = kCountSentinel;
        EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, &error)) << error->message;
        EXPECT_EQ(n_ports, service::kDefaultMaxPorts);
        guint32 after = testbus::service_pid();
        EXPECT_NE(after, 0u);
        EXPECT_NE(after, before) << "signal " << sig;
    }
}

// Every function fails, with an error and the out-value untouched, while the
// system bus cannot be reached.
void expect_every_call_fails(const char *when)
{
    gboolean result = kSentinel;
    guint n_ports = kCountSentinel;
    g_autoptr(GError) a = nullptr;
    g_autoptr(GError) d = nullptr;
    g_autoptr(GError) n = nullptr;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, &a)) << when;
    EXPECT_FALSE(virtual_input_port_deactivate(1, &result, &d)) << when;
    EXPECT_FALSE(virtual_input_number_of_ports(&n_ports, &n)) << when;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, nullptr)) << when;
    EXPECT_EQ(result, kSentinel) << when;
    EXPECT_EQ(n_ports, kCountSentinel) << when;
    EXPECT_NE(a, nullptr) << when;
    EXPECT_NE(d, nullptr) << when;
    EXPECT_NE(n, nullptr) << when;
}

void expect_every_call_works(const char *when)
{
    gboolean result = kSentinel;
    guint n_ports = kCountSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(virtual_input_port_activate(1, &result, &error))
        << when << ": " << (error ? error->message : "");
    g_clear_error(&error);
    EXPECT_EQ(result, TRUE) << when;
    EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, &error))
        << when << ": " << (error ? error->message : "");
    EXPECT_EQ(n_ports, service::kDefaultMaxPorts) << when;
}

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

int run_in_child(const char *test, const std::vector<std::string> &environment = {});
bool exited_cleanly(int status);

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

// The three functions, so that a table can name one.
enum class Function { Activate, Deactivate, NumberOfPorts };

const char *name_of(Function f)
{
    switch (f) {
    case Function::Activate:
        return "virtual_input_port_activate";
    case Function::Deactivate:
        return "virtual_input_port_deactivate";
    case Function::NumberOfPorts:
        return "virtual_input_number_of_ports";
    }
    return "";
}

constexpr Function kFunctions[] = {Function::Activate, Function::Deactivate,
                                   Function::NumberOfPorts};

struct Answer {
    gboolean ok = FALSE;
    bool untouched = false; // the out-value still holds its sentinel
    GError *error = nullptr;
    gint64 us = 0; // how long the call took
    ~Answer() { g_clear_error(&error); }
};

void call(Function f, Answer &a)
{
    gint64 start = g_get_monotonic_time();
    gboolean result = kSentinel;
    guint n_ports = kCountSentinel;
    switch (f) {
    case Function::Activate:
        a.ok = virtual_input_port_activate(1, &result, &a.error);
        break;
    case Function::Deactivate:
        a.ok = virtual_input_port_deactivate(1, &result, &a.error);
        break;
    case Function::NumberOfPorts:
        a.ok = virtual_input_number_of_ports(&n_ports, &a.error);
        break;
    }
    a.us = g_get_monotonic_time() - start;
    a.untouched = result == kSentinel && n_ports == kCountSentinel;
}

std::string describe(Function f, const Answer &a)
{
    return std::string(name_of(f)) + ": " + (a.error ? a.error->message : "no error");
}

// The three functions at once, each in a thread of its own, so that their
// waits overlap.
void call_each_at_once(Answer (&answers)[3])
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&answers, i] { call(kFunctions[i], answers[i]); });
    for (std::thread &t : threads)
        t.join();
}

void expect_failed_with(Function f, const Answer &a, GQuark domain, gint code)
{
    EXPECT_FALSE(a.ok) << name_of(f);
    EXPECT_TRUE(a.untouched) << name_of(f);
    ASSERT_NE(a.error, nullptr) << name_of(f);
    EXPECT_TRUE(g_error_matches(a.error, domain, code))
        << describe(f, a) << " (" << g_quark_to_string(a.error->domain) << " " << a.error->code
        << ")";
}

// --- A policy that refuses a call ---------------------------------------------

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

// --- The bus cannot start the service ------------------------------------------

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

std::string never_own_command()
{
    return testbus::stand_in_path() + " " + control::kNeverOwnArgument;
}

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

// --- The service crashes at start-up ---------------------------------------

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

// --- A set-user-ID program -------------------------------------------------

// Whether another user can reach @path: every directory above it lets others
// through.
bool others_can_reach(const std::string &path)
{
    g_autofree char *first = g_path_get_dirname(path.c_str());
    std::string dir = first;
    for (;;) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (dir == "/")
            return true;
        g_autofree char *up = g_path_get_dirname(dir.c_str());
        dir = up;
    }
}

// The caller program lies beside this one, in the build tree as among the
// installed tests; the library is the file this program loaded.
std::string setuid_caller_path()
{
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree char *dir = g_path_get_dirname(self != nullptr ? self : ".");
    return std::string(dir) + "/setuid-caller";
}

std::string loaded_library_path()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&virtual_input_number_of_ports), &info) == 0 ||
        info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    g_autofree char *bytes = nullptr;
    gsize length = 0;
    return g_file_get_contents(from.c_str(), &bytes, &length, nullptr) &&
           g_file_set_contents(to.c_str(), bytes, static_cast<gssize>(length), nullptr) &&
           chmod(to.c_str(), mode) == 0;
}

struct User {
    uid_t uid;
    gid_t gid;
};

// In the child, before exec: drops root for good.
void become(gpointer data)
{
    const User *user = static_cast<const User *>(data);
    if (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0)
        _exit(3);
}

// The copies of the program and the library that another user can run, in a
// fresh directory under TMPDIR, and the test bus's directory opened to them;
// all undone when it goes.
class SetUserIdCopies {
public:
    SetUserIdCopies()
    {
        std::string socket = testbus::address().substr(strlen("unix:path="));
        g_autofree char *bus_dir = g_path_get_dirname(socket.c_str());
        bus_dir_ = bus_dir;
        g_autofree char *dir = g_dir_make_tmp("virtual-input-setuid-XXXXXX", nullptr);
        if (dir == nullptr)
            return;
        dir_ = dir;
        program_ = dir_ + "/setuid-caller";
        library_ = dir_ + "/libvirtualinput.so";
        made_ = chmod(dir_.c_str(), 0755) == 0 && chmod(bus_dir_.c_str(), 0711) == 0 &&
                copy_file(setuid_caller_path(), program_, 0755) &&
                copy_file(loaded_library_path(), library_, 0755);
        reachable_ = others_can_reach(program_) && others_can_reach(socket);
    }
    ~SetUserIdCopies()
    {
        chmod(bus_dir_.c_str(), 0700);
        if (!dir_.empty()) {
            g_unlink(program_.c_str());
            g_unlink(library_.c_str());
            g_rmdir(dir_.c_str());
        }
    }
    bool made() const { return made_; }
    bool reachable() const { return reachable_; }
    bool nosuid() const
    {
        struct statvfs fs;
        return statvfs(dir_.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID);
    }
    bool set_user_id(bool on) const { return chmod(program_.c_str(), on ? 04755 : 0755) == 0; }

    // Runs the program as @user with this process's environment, and
    // returns its wait status and what it printed.
    int run_as(const User &user, std::string &output) const
    {
        const char *argv[] = {program_.c_str(), library_.c_str(), nullptr};
        g_autofree char *out = nullptr;
        int status = -1;
        g_autoptr(GError) error = nullptr;
        if (!g_spawn_sync("/", const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, become,
                          const_cast<User *>(&user), &out, nullptr, &status, &error)) {
            output = error->message;
            return -1;
        }
        output = out ? out : "";
        return status;
    }

private:
    std::string bus_dir_, dir_, program_, library_;
    bool made_ = false, reachable_ = false;
};

class GioBehaviour : public Faults {};

// GIO takes DBUS_SYSTEM_BUS_ADDRESS from the environment only in a program
// that is not secure (AT_SECURE): a set-user-ID program that loads the
// library goes to the system bus's own socket, whatever its caller set.
TEST_F(GioBehaviour, SetUserIdProgramIgnoresTheSystemBusAddressInItsEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a set-user-ID-root copy of a program";
    if (testbus::self_command().size() > 1)
        GTEST_SKIP() << "qemu-user runs a set-user-ID program as an ordinary one";
    const struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody to run the program as";
    const User user{nobody->pw_uid, nobody->pw_gid};
    SetUserIdCopies copies;
    ASSERT_TRUE(copies.made());
    if (!copies.reachable())
        GTEST_SKIP() << "nobody cannot reach TMPDIR (" << g_get_tmp_dir() << ")";
    if (copies.nosuid())
        GTEST_SKIP() << g_get_tmp_dir() << " is mounted nosuid";

    for (bool set_user_id : {true, false}) {
        SCOPED_TRACE(set_user_id ? "set-user-ID root" : "without the bit");
        ASSERT_TRUE(standin::reset());
        ASSERT_TRUE(copies.set_user_id(set_user_id));
        std::string output;
        int status = copies.run_as(user, output);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << ": " << output;
        EXPECT_TRUE(g_str_has_prefix(output.c_str(), set_user_id ? "secure 1\n" : "secure 0\n"))
            << output;
        // It made the call, to whichever bus.
        EXPECT_NE(WEXITSTATUS(status), 2) << output;
        int gets = 0;
        for (const standin::Call &c : standin::calls())
            gets += c.member == "Get";
        if (set_user_id) {
            EXPECT_EQ(gets, 0) << "the test bus's stand-in saw the call: " << output;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << output;
            EXPECT_EQ(output, "secure 0\n8\n");
            EXPECT_EQ(gets, 1);
        }
    }
}

// --- In a child process -----------------------------------------------------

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

// Runs one of the InChild tests in a fresh copy of this binary, with a bus of
// its own and NAME=VALUE of @environment added to its environment, and
// returns its wait status; -1 if it could not run, or if it did not run
// exactly that test.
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

// Runs the default main context for a while, as an application's main loop
// would, so that GIO delivers what it queued there.
void run_default_context(int ms)
{
    for (int i = 0; i < ms; i++) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(1000);
    }
}

// An application that does not hold the system bus lives through a bus
// restart: calls fail while the bus is away and work once it is back.
TEST(InChild, DISABLED_BusRestartWithoutHoldingTheBus)
{
    ASSERT_TRUE(standin::reset());
    expect_every_call_works("before");
    ASSERT_TRUE(testbus::stop_daemon());
    run_default_context(50);
    expect_every_call_fails("while the bus is away");
    ASSERT_TRUE(testbus::start_daemon());
    expect_every_call_works("with the bus back");
    run_default_context(50);
}

// Holding the connection with exit-on-close off, the application lives, but
// its closed connection is what GIO hands every call until it lets go.
TEST(InChild, DISABLED_BusRestartHoldingTheBusWithExitOnCloseOff)
{
    ASSERT_TRUE(standin::reset());
    GDBusConnection *held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    g_dbus_connection_set_exit_on_close(held, FALSE);
    expect_every_call_works("before");

    ASSERT_TRUE(testbus::stop_daemon());
    run_default_context(50);
    EXPECT_TRUE(g_dbus_connection_is_closed(held));
    expect_every_call_fails("while the bus is away");
    ASSERT_TRUE(testbus::start_daemon());

    // Back at the same address, but the shared connection is still the
    // closed one: every call fails with G_IO_ERROR_CLOSED.
    {
        g_autoptr(GDBusConnection) again = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        EXPECT_EQ(again, held);
    }
    gboolean result = kSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) << error->message;
    EXPECT_EQ(result, kSentinel);
    auto log = testbus::take_log();
    EXPECT_TRUE(log.empty()) << "logged:\n" << log_text(log);

    // Letting go of it is the way back: the next call connects afresh.
    g_object_unref(held);
    expect_every_call_works("after letting go of the closed connection");
    held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(g_dbus_connection_is_closed(held));
    g_dbus_connection_set_exit_on_close(held, FALSE);
    expect_every_call_works("holding a new connection");
    g_object_unref(held);
}

// Holding the connection with exit-on-close on (GIO's default), the
// application ends as soon as its main context runs after the bus went.
TEST(InChild, DISABLED_BusGoneWhileHoldingTheBusWithExitOnCloseOn)
{
    ASSERT_TRUE(standin::reset());
    g_autoptr(GDBusConnection) held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    expect_every_call_works("before");
    ASSERT_TRUE(testbus::stop_daemon());
    run_default_context(5000);
    ADD_FAILURE() << "still running five seconds after the bus went";
}

// Waits, without running any main context, until GIO has seen @bus close.
bool wait_closed(GDBusConnection *bus)
{
    for (int i = 0; i < 5000 && !g_dbus_connection_is_closed(bus); i++)
        g_usleep(1000);
    return g_dbus_connection_is_closed(bus);
}

void expect_every_call_closed(const char *when)
{
    for (Function f : kFunctions) {
        Answer a;
        call(f, a);
        expect_failed_with(f, a, G_IO_ERROR, G_IO_ERROR_CLOSED);
    }
    auto log = testbus::take_log();
    EXPECT_TRUE(log.empty()) << when << ", logged:\n" << log_text(log);
}

volatile sig_atomic_t sigterm_raised = 0;

void note_sigterm(int)
{
    sigterm_raised = 1;
}

// A call is waiting when the bus goes. The call fails; whether the process
// lives depends on who holds the shared connection.
void call_waits_when_the_bus_goes(bool hold_with_exit_on_close_off)
{
    ASSERT_TRUE(standin::reset());
    g_autoptr(GDBusConnection) held = nullptr;
    if (hold_with_exit_on_close_off) {
        held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        ASSERT_NE(held, nullptr);
        g_dbus_connection_set_exit_on_close(held, FALSE);
    } else {
        // Exit-on-close is GIO's SIGTERM; caught here to see when it comes.
        signal(SIGTERM, note_sigterm);
    }
    ASSERT_TRUE(standin::set_port_delay(1, 60000));
    CallInThread call(1);
    ASSERT_TRUE(wait_for_call(service::kActivate));
    ASSERT_TRUE(testbus::stop_daemon());
    const Outcome &out = call.join();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.result, kSentinel);
    EXPECT_NE(out.error, nullptr);
    if (!hold_with_exit_on_close_off) {
        // The call made the connection in its thread's default context, the
        // global one here, and GIO's notification of the close waits there:
        // no SIGTERM yet, and the closed connection is every call's.
        EXPECT_EQ(sigterm_raised, 0) << "raised before the default context ran";
        expect_every_call_closed("the bus gone, the default context not run");
    }
    run_default_context(200);
    if (!hold_with_exit_on_close_off) {
        EXPECT_EQ(sigterm_raised, 1) << "not raised when the default context ran";
    }
    g_clear_object(&held);
    ASSERT_TRUE(testbus::start_daemon());
    expect_every_call_works("with the bus back");
}

TEST(InChild, DISABLED_BusGoneWhileACallWaits)
{
    call_waits_when_the_bus_goes(false);
}

TEST(InChild, DISABLED_BusGoneWhileACallWaitsHoldingTheBusWithExitOnCloseOff)
{
    call_waits_when_the_bus_goes(true);
}

// --- A bus restart, as an application should handle it -----------------------

// Restarts the bus under an application that holds the connection with
// system_bus_hold(), and returns with the bus back and the old connection
// still held, as the application finds it.
void restart_the_bus_under(GDBusConnection *held)
{
    ASSERT_TRUE(testbus::stop_daemon());
    ASSERT_TRUE(wait_closed(held));
    expect_every_call_closed("while the bus is away");
    ASSERT_TRUE(testbus::start_daemon());
    expect_every_call_closed("with the bus back, the closed connection still held");
}

// Runs a main loop on the default context for @ms, as an application would.
void run_main_loop(guint ms)
{
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        ms,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop *>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
}

// An application with a main loop: its "closed" handler lets go of the
// connection when the loop runs, and it holds a new one before its next calls.
TEST(InChild, DISABLED_BusRestartRecipeWithAMainLoop)
{
    ASSERT_TRUE(standin::reset());
    GDBusConnection *held = nullptr;
    g_autoptr(GError) error = nullptr;
    for (int restart = 0; restart < 2; restart++) {
        ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
        expect_every_call_works("holding the connection");
        GDBusConnection *old = held;
        restart_the_bus_under(held);
        ASSERT_EQ(held, old) << "let go of before the main loop ran";
        run_main_loop(50);
        EXPECT_EQ(held, nullptr) << "the closed handler did not run";
        ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
        expect_every_call_works("after the restart");
    }
    g_clear_object(&held);
}

// An application that runs no main loop: once a call fails with
// G_IO_ERROR_CLOSED, system_bus_renew() replaces the connection; while the
// bus is still away it fails, and system_bus_hold() before the next calls
// connects once the bus is back.
TEST(InChild, DISABLED_BusRestartRecipeWithoutAMainLoop)
{
    ASSERT_TRUE(standin::reset());
    GDBusConnection *held = nullptr;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
    expect_every_call_works("holding the connection");
    restart_the_bus_under(held);
    ASSERT_TRUE(system_bus_renew(&held, &error)) << error->message;
    expect_every_call_works("after system_bus_renew()");

    ASSERT_TRUE(testbus::stop_daemon());
    ASSERT_TRUE(wait_closed(held));
    expect_every_call_closed("while the bus is away");
    EXPECT_FALSE(system_bus_renew(&held, &error));
    EXPECT_EQ(held, nullptr);
    g_clear_error(&error);
    ASSERT_TRUE(testbus::start_daemon());
    ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
    expect_every_call_works("holding a new connection");
    g_clear_object(&held);
}

// Something else holds the closed connection too (a call waiting on another
// thread, another part of the application), so that GIO hands it to every
// g_bus_get_sync() until that lets go. The recipe must not hold it again:
// "closed" would never come again, and every call would fail for good.
void recipe_with_another_holder(bool main_loop)
{
    ASSERT_TRUE(standin::reset());
    GDBusConnection *held = nullptr;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
    GDBusConnection *other = G_DBUS_CONNECTION(g_object_ref(held));
    restart_the_bus_under(held);
    bool again = false;
    if (main_loop) {
        run_main_loop(50);
        EXPECT_EQ(held, nullptr) << "the closed handler did not run";
        again = system_bus_hold(&held, &error);
    } else {
        again = system_bus_renew(&held, &error);
    }
    EXPECT_FALSE(again) << "held the closed connection again";
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        << (error ? error->message : "no error");
    EXPECT_EQ(held, nullptr);
    g_clear_error(&error);
    expect_every_call_closed("the other holder still holding the closed connection");

    g_object_unref(other);
    if (main_loop) {
        run_main_loop(50);
        ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
    } else {
        ASSERT_TRUE(system_bus_renew(&held, &error)) << error->message;
    }
    expect_every_call_works("once the other holder let go");
    g_clear_object(&held);
}

TEST(InChild, DISABLED_BusRestartRecipeWithAMainLoopAndAnotherHolder)
{
    recipe_with_another_holder(true);
}

TEST(InChild, DISABLED_BusRestartRecipeWithoutAMainLoopAndAnotherHolder)
{
    recipe_with_another_holder(false);
}

// --- Where the shared connection is made ------------------------------------
//
// GIO delivers a connection's "closed" notification in the main context that
// was thread-default where the connection was made. An application may come
// to hold a connection that a call made; the recipe works only if that
// notification waits in a context the application runs, never in the call's
// private one, which nobody runs once the call has returned.

// The main thread takes the connection while another thread's call waits,
// and runs a main loop.
TEST(InChild, DISABLED_BusRestartRecipeWithAMainLoopHoldingWhatACallInAnotherThreadMade)
{
    ASSERT_TRUE(standin::reset());
    ASSERT_TRUE(standin::set_port_delay(1, 60000));
    GDBusConnection *held = nullptr;
    g_autoptr(GError) error = nullptr;
    {
        CallInThread call(1);
        ASSERT_TRUE(wait_for_call(service::kActivate));
        ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
        ASSERT_TRUE(standin::quit()); // the waiting call fails with NoReply
        EXPECT_FALSE(call.join().ok);
    }
    restart_the_bus_under(held);
    run_main_loop(50);
    EXPECT_EQ(held, nullptr) << "the closed handler did not run";
    ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
    expect_every_call_works("after the restart");
    g_clear_object(&held);
}

// Lets go of what system_bus_hold() holds and waits until nobody holds the
// connection any more.
bool let_go_of(GDBusConnection **held)
{
    gpointer alive = *held;
    g_object_add_weak_pointer(G_OBJECT(alive), &alive);
    g_signal_handlers_disconnect_by_data(*held, held);
    g_clear_object(held);
    for (int i = 0; i < 5000 && alive != nullptr; i++)
        g_usleep(1000);
    if (alive != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
    return alive == nullptr;
}

// One thread, no main loop: the application takes the connection right after
// a call. GIO's worker thread often holds the call's connection a moment
// longer, and g_bus_get_sync() then hands out that one; the loop tries until
// it does.
TEST(InChild, DISABLED_BusRestartRecipeWithoutAMainLoopHoldingWhatTheLastCallMade)
{
    ASSERT_TRUE(standin::reset());
    GDBusConnection *held = nullptr;
    g_autoptr(GError) error = nullptr;
    constexpr int kTries = 50;
    int tries = 0;
    bool made_by_the_call = false;
    while (!made_by_the_call && tries < kTries) {
        tries++;
        if (held != nullptr) {
            ASSERT_TRUE(let_go_of(&held));
        }
        guint n_ports = kCountSentinel;
        ASSERT_TRUE(virtual_input_number_of_ports(&n_ports, &error)) << error->message;
        ASSERT_TRUE(system_bus_hold(&held, &error)) << error->message;
        // The serial is this thread's: on a connection of its own, this
        // thread would have sent nothing but Hello.
        made_by_the_call = g_dbus_connection_get_last_serial(held) > 1;
    }
    // Under an emulator the moment may never come; the recipe is then
    // tested on a connection of the application's own.
    if (made_by_the_call)
        printf("held the last call's connection on try %d\n", tries);
    else
        printf("no try of %d held the last call's connection\n", kTries);
    restart_the_bus_under(held);
    ASSERT_TRUE(system_bus_renew(&held, &error)) << error->message;
    expect_every_call_works("after system_bus_renew()");
    g_clear_object(&held);
}

// What makes system_bus_renew() run the main context: letting go of the
// closed connection is not enough while GIO's "closed" notification for it
// waits, undispatched, in the context the connection was made in.
TEST(InChild, DISABLED_ClosedConnectionOutlivesItsLastHolderUntilItsContextRuns)
{
    ASSERT_TRUE(standin::reset());
    GDBusConnection *held = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    g_dbus_connection_set_exit_on_close(held, FALSE);
    expect_every_call_works("before");
    restart_the_bus_under(held);
    g_object_unref(held);
    expect_every_call_closed("let go of, its context not run");
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    expect_every_call_works("once the context ran");
}

// --- The shared connection closed under calls ---------------------------------

// The application closes the shared connection while other threads call.
// GIO may close it between a call's check for a closed connection and its
// proxy's set-up; that call must fail as quietly as one that found it closed.
// A proxy that subscribes sends AddMatch only for a match rule that no other
// proxy holds: each thread calls a port of its own every other call, so that
// most calls send one, and a close meets one in the gap often enough that a
// library whose proxies subscribe fails in every run.
TEST(InChild, DISABLED_SharedConnectionClosedWhileOtherThreadsCall)
{
    ASSERT_TRUE(standin::reset());
    // Counted, not fatal, so that a failure says how often GLib logged.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
    testbus::take_log();
    constexpr int kThreads = 8, kCloses = 300; // the stand-in has ports 0 to 7
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, closed{0};
    std::vector<std::string> other_errors;
    std::mutex other_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int n = 0; !stop; n++) {
                guint n_ports = kCountSentinel;
                gboolean result = FALSE;
                g_autoptr(GError) error = nullptr;
                if (n % 2 == 0 ? virtual_input_number_of_ports(&n_ports, &error)
                               : virtual_input_port_activate(t, &result, &error)) {
                    answered++;
                } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
                    closed++;
                    g_usleep(100); // a call on a closed connection fails at once
                } else {
                    std::lock_guard<std::mutex> lock(other_mutex);
                    other_errors.emplace_back(error->message);
                }
            }
        });
    // The threads take and drop references all the time: a weak reference
    // tells safely whether the closed connection is gone.
    auto gone = [](GWeakRef *ref) {
        g_autoptr(GObject) still = static_cast<GObject *>(g_weak_ref_get(ref));
        return still == nullptr;
    };
    int not_gone = 0;
    for (int i = 0; i < kCloses; i++) {
        GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (bus == nullptr) {
            ADD_FAILURE() << "no system bus in round " << i;
            break;
        }
        // GIO may take a close of its own for the peer's, and exit on it.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // A different moment in the calls each time. The first round waits
        // for an answer, which a slow machine (an emulated one, loaded) may
        // not give within a round's few milliseconds.
        g_usleep(1000 + (i % 7) * 700);
        for (int wait = 0; i == 0 && wait < 20000 && answered.load() == 0; wait++)
            g_usleep(500);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        // Let go of it, and run the context its "closed" notification waits
        // in, so that the next round's calls connect afresh.
        GWeakRef ref;
        g_weak_ref_init(&ref, bus);
        g_object_unref(bus);
        for (int wait = 0; wait < 25000 && !gone(&ref); wait++) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            g_usleep(200);
        }
        not_gone += !gone(&ref);
        g_weak_ref_clear(&ref);
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    auto log = testbus::take_log();
    printf("%d closes: %d calls answered, %d failed with G_IO_ERROR_CLOSED\n", kCloses,
           answered.load(), closed.load());
    EXPECT_TRUE(log.empty()) << log.size() << " lines logged over " << kCloses
                             << " closes; the first:\n"
                             << (log.empty() ? "" : log.front());
    EXPECT_TRUE(other_errors.empty())
        << other_errors.size() << " calls failed otherwise; the first: "
        << (other_errors.empty() ? "" : other_errors.front());
    EXPECT_EQ(not_gone, 0) << "closed connections still held after 5 s";
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(closed.load(), 0);
}

// --- Bus outages, each in a child process --------------------------------------

enum class End { Survives, Sigterm };

struct Outage {
    const char *child; // InChild.DISABLED_<child>
    End end;
};

void PrintTo(const Outage &c, std::ostream *os)
{
    *os << c.child << (c.end == End::Survives ? " (survives)" : " (ends by SIGTERM)");
}

// A child whose filter matches nothing exits 0 too; that is no pass.
TEST(ChildHarness, ChildThatRunsNoTestIsNoPass)
{
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = run_in_child("NoSuchChildTest"),
                            "the child did not run exactly InChild.DISABLED_NoSuchChildTest");
    EXPECT_FALSE(exited_cleanly(status)) << "wait status " << status;
}

class Outages : public testing::TestWithParam<Outage> {};

TEST_P(Outages, ChildEndsAsExpected)
{
    int status = run_in_child(GetParam().child);
    if (GetParam().end == End::Survives)
        EXPECT_TRUE(exited_cleanly(status)) << "wait status " << status;
    else
        EXPECT_TRUE(ended_by_sigterm(status)) << "wait status " << status;
}

std::string child_name(const testing::TestParamInfo<Outage> &info)
{
    return info.param.child;
}

// What the library promises, and the recipe the documentation gives.
const Outage kLibraryOutages[] = {
    {"BusRestartWithoutHoldingTheBus", End::Survives},
    {"BusRestartHoldingTheBusWithExitOnCloseOff", End::Survives},
    {"BusGoneWhileACallWaitsHoldingTheBusWithExitOnCloseOff", End::Survives},
    {"BusRestartRecipeWithAMainLoop", End::Survives},
    {"BusRestartRecipeWithoutAMainLoop", End::Survives},
    {"BusRestartRecipeWithAMainLoopHoldingWhatACallInAnotherThreadMade", End::Survives},
    {"BusRestartRecipeWithoutAMainLoopHoldingWhatTheLastCallMade", End::Survives},
    {"BusRestartRecipeWithAMainLoopAndAnotherHolder", End::Survives},
    {"BusRestartRecipeWithoutAMainLoopAndAnotherHolder", End::Survives},
    {"SharedConnectionClosedWhileOtherThreadsCall", End::Survives},
};
INSTANTIATE_TEST_SUITE_P(Library, Outages, testing::ValuesIn(kLibraryOutages), child_name);

// GIO's own behaviour, which the documentation describes and the library
// cannot change: exit-on-close ends the process with SIGTERM, and a closed
// connection lives until its context runs. A later GLib may differ here.
// In BusGoneWhileACallWaits nobody holds the connection but the waiting
// call's proxy, so it is GIO's, with exit-on-close on: the SIGTERM (caught
// there) comes when the context the call made the connection in runs.
const Outage kGioOutages[] = {
    {"BusGoneWhileHoldingTheBusWithExitOnCloseOn", End::Sigterm},
    {"BusGoneWhileACallWaits", End::Survives},
    {"ClosedConnectionOutlivesItsLastHolderUntilItsContextRuns", End::Survives},
};
INSTANTIATE_TEST_SUITE_P(GioBehaviour, Outages, testing::ValuesIn(kGioOutages), child_name);

// --- Time-outs (label slow) --------------------------------------------------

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
