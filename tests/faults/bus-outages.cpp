// SPDX-License-Identifier: LGPL-2.1-or-later
// The system bus goes, or the application closes its connection, under an
// application that holds the connection or not, with a call waiting or not.
// Each test runs in a child, from the tables at the end.
#include "faults.h"

#include "stand-in-interface.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace faults {
namespace {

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

// --- Each in a child process ------------------------------------------------

// What the library promises.
const Outage kLibraryOutages[] = {
    {"BusRestartWithoutHoldingTheBus", End::Survives},
    {"BusRestartHoldingTheBusWithExitOnCloseOff", End::Survives},
    {"BusGoneWhileACallWaitsHoldingTheBusWithExitOnCloseOff", End::Survives},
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

} // namespace
} // namespace faults
