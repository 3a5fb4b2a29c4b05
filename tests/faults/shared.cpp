// SPDX-License-Identifier: LGPL-2.1-or-later
// What several themes of the faults suite share (faults.h).
#include "faults.h"

#include "stand-in-interface.h"

#include <virtual-input.h>

#include <cstring>
#include <thread>

namespace faults {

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

// The thread writes straight into out_ through this, so the object must stay where it is while the
// thread runs, and out_ may be read only after the join.
CallInThread::CallInThread(gint port)
    : thread_(
          [this, port] { out_.ok = virtual_input_port_activate(port, &out_.result, &out_.error); })
{
}

void expect_every_call_fails(const char *when)
{
    // One result serves all three port calls and is checked after the last, so a write by any of
    // them shows. The errors are separate because a GError pointer must be null when it is passed
    // in.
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
    // If the first call failed, its error has to go before the pointer can be passed again.
    g_clear_error(&error);
    EXPECT_EQ(result, TRUE) << when;
    EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, &error))
        << when << ": " << (error ? error->message : "");
    EXPECT_EQ(n_ports, service::kDefaultMaxPorts) << when;
}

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

void call(Function f, Answer &a)
{
    gint64 start = g_get_monotonic_time();
    // Both values start at their sentinels though f is given only one of them, so the one test for
    // untouched at the end fits each function.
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
    // Every thread gets its own i and writes only its own answer, which is why no lock is needed.
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&answers, i] { call(kFunctions[i], answers[i]); });
    for (std::thread &t : threads)
        t.join();
}

void expect_failed_with(Function f, const Answer &a, GQuark domain, gint code)
{
    EXPECT_FALSE(a.ok) << name_of(f);
    EXPECT_TRUE(a.untouched) << name_of(f);
    // A fatal check returns from this function alone, ahead of the dereferences below; the caller
    // carries on.
    ASSERT_NE(a.error, nullptr) << name_of(f);
    EXPECT_TRUE(g_error_matches(a.error, domain, code))
        << describe(f, a) << " (" << g_quark_to_string(a.error->domain) << " " << a.error->code
        << ")";
}

std::string never_own_command()
{
    return testbus::stand_in_path() + " " + control::kNeverOwnArgument;
}

bool wait_closed(GDBusConnection *bus)
{
    // The state is read once more after the loop, so a close during the last sleep still counts.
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

void restart_the_bus_under(GDBusConnection *held)
{
    // The held reference keeps GIO's shared connection alive, so the calls after the daemon's
    // return still get the closed one. Waiting for the close first matters: GIO notices the lost
    // daemon a moment later, and a call made before that could fail with another error.
    ASSERT_TRUE(testbus::stop_daemon());
    ASSERT_TRUE(wait_closed(held));
    expect_every_call_closed("while the bus is away");
    ASSERT_TRUE(testbus::start_daemon());
    expect_every_call_closed("with the bus back, the closed connection still held");
}

} // namespace faults
