// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus restart, as an application should handle it: the recipe of
// examples/system-bus.h, with a main loop and without, and wherever the
// shared connection was made. Each test runs in a child, from the table at
// the end.
#include "faults.h"

#include "stand-in-interface.h"
#include "system-bus.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace faults {
namespace {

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

// --- Each in a child process ------------------------------------------------

// The recipe the documentation gives.
const Outage kRecipeOutages[] = {
    {"BusRestartRecipeWithAMainLoop", End::Survives},
    {"BusRestartRecipeWithoutAMainLoop", End::Survives},
    {"BusRestartRecipeWithAMainLoopHoldingWhatACallInAnotherThreadMade", End::Survives},
    {"BusRestartRecipeWithoutAMainLoopHoldingWhatTheLastCallMade", End::Survives},
    {"BusRestartRecipeWithAMainLoopAndAnotherHolder", End::Survives},
    {"BusRestartRecipeWithoutAMainLoopAndAnotherHolder", End::Survives},
};
INSTANTIATE_TEST_SUITE_P(Library, Outages, testing::ValuesIn(kRecipeOutages), child_name);

} // namespace
} // namespace faults
