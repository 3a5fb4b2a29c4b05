// SPDX-License-Identifier: LGPL-2.1-or-later
// The library when the service or the bus fails under it: killed, restarted,
// gone, silent. Anything that could end the process runs in a child: the
// test binary again, with its own private bus, running one test.
#include "stand-in-interface.h"
#include "test-fixture.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ftw.h>
#include <string>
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

class NoBusAtAll : public Faults, public testing::WithParamInterface<NoBus> {
protected:
    void TearDown() override
    {
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", testbus::address().c_str(), TRUE);
        Faults::TearDown();
    }
};

const NoBus kNoBus[] = {
    {"NoSuchSocket", nullptr, G_IO_ERROR, G_IO_ERROR_NOT_FOUND},
    {"NotAnAddress", "no-transport-here", G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT},
    {"UnknownTransport", "carrier-pigeon:coop=loft", G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT},
};

INSTANTIATE_TEST_SUITE_P(Addresses, NoBusAtAll, testing::ValuesIn(kNoBus),
                         [](const testing::TestParamInfo<NoBus> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(NoBusAtAll, EveryCallFailsWithGiosError)
{
    std::string address = GetParam().address
                              ? GetParam().address
                              : "unix:path=" + testbus::address().substr(10) + ".gone/socket";
    // Nobody in this process holds the system bus, so GIO reads the address
    // again on the next call.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    expect_every_call_fails(GetParam().name);

    gboolean result = kSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GetParam().domain, GetParam().code))
        << g_quark_to_string(error->domain) << " " << error->code << ": " << error->message;

    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", testbus::address().c_str(), TRUE);
    expect_every_call_works("with the bus back");
}

// The service never answers: GIO gives up after its default 25 s.
class Slow : public Faults {};

TEST_F(Slow, ServiceThatNeverAnswersTimesOut)
{
    ASSERT_TRUE(standin::set_port_delay(1, 40000));
    gboolean result = kSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_port_activate(1, &result, &error));
    EXPECT_EQ(result, kSentinel);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
    // The answer that comes late must not be taken for the next call's.
    ASSERT_TRUE(standin::quit());
}

// --- In a child process -----------------------------------------------------

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Runs one of the InChild tests below in a fresh copy of this binary, with a
// bus of its own, and returns its wait status.
int run_in_child(const char *test)
{
    std::vector<std::string> command = testbus::self_command();
    g_autofree char *tmp = g_dir_make_tmp("virtual-input-child-XXXXXX", nullptr);
    if (command.back().empty() || tmp == nullptr)
        return -1;
    command.push_back("--gtest_also_run_disabled_tests");
    command.push_back(std::string("--gtest_filter=InChild.DISABLED_") + test);
    std::vector<char *> argv;
    for (std::string &arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    g_auto(GStrv) env = g_get_environ();
    // The child's bus lives in a directory that goes with it, even if the
    // child is ended before it can clean up.
    env = g_environ_setenv(env, "TMPDIR", tmp, TRUE);
    int status = -1;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, &error))
        ADD_FAILURE() << "cannot run the child: " << error->message;
    nftw(tmp, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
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
    }
    ASSERT_TRUE(standin::set_port_delay(1, 60000));
    CallInThread call(1);
    ASSERT_TRUE(wait_for_call(service::kActivate));
    ASSERT_TRUE(testbus::stop_daemon());
    const Outcome &out = call.join();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.result, kSentinel);
    EXPECT_NE(out.error, nullptr);
    run_default_context(200);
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

TEST(Outage, BusRestartWithoutHoldingTheBusIsSurvived)
{
    EXPECT_TRUE(exited_cleanly(run_in_child("BusRestartWithoutHoldingTheBus")));
}

TEST(Outage, BusRestartHoldingTheBusWithExitOnCloseOffIsSurvived)
{
    EXPECT_TRUE(exited_cleanly(run_in_child("BusRestartHoldingTheBusWithExitOnCloseOff")));
}

TEST(Outage, BusGoneWhileHoldingTheBusWithExitOnCloseOnEndsTheProcess)
{
    EXPECT_TRUE(ended_by_sigterm(run_in_child("BusGoneWhileHoldingTheBusWithExitOnCloseOn")));
}

// Nobody holds the connection but the waiting call's proxy, so the
// connection is GIO's, with exit-on-close on: the call's own clean-up
// delivers the close, and GIO raises SIGTERM.
TEST(Outage, BusGoneWhileACallWaitsEndsTheProcess)
{
    EXPECT_TRUE(ended_by_sigterm(run_in_child("BusGoneWhileACallWaits")));
}

TEST(Outage, BusGoneWhileACallWaitsHoldingTheBusWithExitOnCloseOffIsSurvived)
{
    EXPECT_TRUE(
        exited_cleanly(run_in_child("BusGoneWhileACallWaitsHoldingTheBusWithExitOnCloseOff")));
}

} // namespace
