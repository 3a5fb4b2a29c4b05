/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Calls from many threads while the service is restarted under them, and
// the account of every call against what the service's instances wrote to
// their call log (the stand-in's --call-log). The load-and-restart test,
// the device's figures and the long benchmark share it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace restarts {

// A call that takes this long has waited out one of GIO's time-outs: the
// restart lost it. Every other call ends with the answer or the bus's error.
constexpr gint64 kBoundUs = 25 * G_USEC_PER_SEC;

enum class Function { Activate, Deactivate, Count };

// One call, as its caller saw it.
struct Call {
    Function function = Function::Activate;
    gint port = -1; // the count has none
    gint64 start = 0, end = 0; // g_get_monotonic_time()
    bool ok = false;
    guint value = 0; // the answer, or the count
    bool out_value_written = false; // on failure: it must not be
    GQuark domain = 0;
    gint code = 0;
    std::string remote, message; // the error's D-Bus name, if any, and message
};

// What the process holds, which a run must give back.
struct Holdings {
    size_t heap = 0;
    int fds = 0, threads = 0;
};
Holdings holdings();

struct Run {
    gint first_port = 0, ports_end = 0; // the ports the calls took
    std::vector<Call> calls;
    std::vector<gint64> restarts; // when each restart was asked for
    int wanted_restarts = 0, failed_restarts = 0;
    Holdings before, after; // as the threads started, and once they had ended
    int settle_ms = 0; // how long after the last call "after" was read
    std::string printed; // what the process printed meanwhile
};

// Restarts the service for the n-th time (from 0); FALSE if it could not.
using Restart = std::function<bool(int n)>;
// Kills the name's owner with SIGKILL, for the bus to start it again.
bool kill_service(int n);

// @threads threads make @calls calls each, one port per call: thread t
// takes ports first_port + t * calls and on, and every eighth call is the
// port count instead. If @restart is set, it is asked @n_restarts times,
// evenly over the calls, each time once a call has succeeded since the last
// and at least @gap_us after the last. Calls that end before every restart
// was made are a problem of the account's.
Run run(int threads, int calls, gint first_port, int n_restarts, const Restart &restart,
        gint64 gap_us = 0);

// One line of the call log that concerns the run: a port's Activate or
// Deactivate, or the root's Get.
struct Record {
    guint pid = 0;
    bool answered = false;
    Function function = Function::Activate;
    gint port = -1;
    std::string reply; // an answer's values, "(true,)", or "error NAME"
};
// The records in @path from byte @from on; FALSE if it cannot be read.
bool read_log(const std::string &path, goffset from, std::vector<Record> &records);
// The file's size now: where the records of a run to come will begin.
goffset log_size(const std::string &path);

struct Account {
    std::vector<std::string> problems; // every outcome that is wrong (the first 20)
    int n_problems = 0;
    int calls = 0, succeeded = 0;
    std::map<std::string, int> errors; // the failed calls, by error
    int received_then_failed = 0; // the service received the call, its caller got an error
    int answered_then_failed = 0; // ... of which it had answered
    int instances = 0; // the instances that answered calls of the run
    gint64 longest = 0; // µs
    std::vector<double> recovery_ms; // restart to the first call a new instance answered
};
// Holds the run's calls against the log's records. Every TRUE must be a call an instance received
// and answered, with the answer the caller got; every FALSE one of the restart errors, never
// received when the bus says the instance had gone; no call received twice, none that nobody made;
// none longer than kBoundUs; nothing printed.
Account account(const Run &run, const std::vector<Record> &records, guint max_ports);

// The account in a few sentences: the calls, the failed ones by error, how
// many of those the service had received, the instances, the longest call;
// and what the run held before and after.
std::string summary(const Account &account, const Run &run);

// Whether the run gave back what it held: the heap within 64 bytes a call
// (where it can be measured), the descriptors within one (GIO's shared
// connection may be there at one reading and not at the other), the threads
// all. If not, says what it kept.
bool gave_back(const Run &run, std::string &kept);

// Makes the private bus (testbus::start()) start the stand-in so that it
// writes its call log to @log and offers @max_ports ports; reloads before
// it returns. testbus::set_service_exec("") undoes it.
bool log_calls(const std::string &log, guint max_ports);

// Median, 99th percentile and maximum of the calls' times, in ms.
struct Latency {
    double median = 0, p99 = 0, max = 0;
};
Latency latency(const std::vector<Call> &calls);

} // namespace restarts
