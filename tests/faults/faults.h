// SPDX-License-Identifier: LGPL-2.1-or-later
// What the faults suite's files share: the fixture, calls made from another
// thread or from a table of the three functions, the expectations every
// theme holds them to, and the harness that runs a test in a child process.
#pragma once

#include "test-fixture.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace faults {

class Faults : public ServiceTest {};

// Blocks until the stand-in has received a call to @member, so that the
// caller's call is known to be waiting for its answer.
bool wait_for_call(const char *member);

struct Outcome {
    gboolean ok = FALSE;
    gboolean result = kSentinel;
    GError *error = nullptr;
    ~Outcome() { g_clear_error(&error); }
};

// Activate on @port in another thread, while this one acts on the service.
class CallInThread {
public:
    explicit CallInThread(gint port);
    const Outcome &join()
    {
        thread_.join();
        return out_;
    }

private:
    Outcome out_;
    std::thread thread_;
};

// Every function fails, with an error and the out-value untouched, while the
// system bus cannot be reached.
void expect_every_call_fails(const char *when);
void expect_every_call_works(const char *when);

// The three functions, so that a table can name one.
enum class Function { Activate, Deactivate, NumberOfPorts };

const char *name_of(Function f);

inline constexpr Function kFunctions[] = {Function::Activate, Function::Deactivate,
                                          Function::NumberOfPorts};

struct Answer {
    gboolean ok = FALSE;
    bool untouched = false; // the out-value still holds its sentinel
    GError *error = nullptr;
    gint64 us = 0; // how long the call took
    ~Answer() { g_clear_error(&error); }
};

void call(Function f, Answer &a);
std::string describe(Function f, const Answer &a);

// The three functions at once, each in a thread of its own, so that their
// waits overlap.
void call_each_at_once(Answer (&answers)[3]);

void expect_failed_with(Function f, const Answer &a, GQuark domain, gint code);

// The stand-in as a program that never takes the service's name.
std::string never_own_command();

// Waits, without running any main context, until GIO has seen @bus close.
bool wait_closed(GDBusConnection *bus);

void expect_every_call_closed(const char *when);

// Restarts the bus under an application that holds the connection with
// system_bus_hold(), and returns with the bus back and the old connection
// still held, as the application finds it.
void restart_the_bus_under(GDBusConnection *held);

// --- In a child process -----------------------------------------------------

// Runs one of the InChild tests in a fresh copy of this binary, with a bus of
// its own and NAME=VALUE of @environment added to its environment, and
// returns its wait status; -1 if it could not run, or if it did not run
// exactly that test.
int run_in_child(const char *test, const std::vector<std::string> &environment = {});
bool exited_cleanly(int status);
bool ended_by_sigterm(int status);

// A child test and how it must end: each theme gives a table of its own,
// which Outages.ChildEndsAsExpected runs.
enum class End { Survives, Sigterm };

struct Outage {
    const char *child; // InChild.DISABLED_<child>
    End end;
};

void PrintTo(const Outage &c, std::ostream *os);

class Outages : public testing::TestWithParam<Outage> {};

std::string child_name(const testing::TestParamInfo<Outage> &info);

} // namespace faults
