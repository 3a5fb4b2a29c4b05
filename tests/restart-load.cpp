// SPDX-License-Identifier: LGPL-2.1-or-later
#include "restart-load.h"

#include "stand-in-interface.h"
#include "test-bus.h"

#include <virtual-input.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace restarts {

namespace {

// Values no call writes by accident.
constexpr gboolean kAnswerSentinel = 0x5a5a;
constexpr guint kCountSentinel = 0xdeadbeef;

Function function_of(int i)
{
    // Eight calls in a row give Activate, Deactivate, Activate, Deactivate, Activate, Deactivate,
    // Activate, Count: for i = 7 the first test wins over the odd one.
    return i % 8 == 7 ? Function::Count : i % 2 ? Function::Deactivate : Function::Activate;
}

Call make_call(Function function, gint port)
{
    Call call;
    call.function = function;
    // A count has no port; -1 is also what parse_target() returns for it, so both sides agree.
    call.port = function == Function::Count ? -1 : port;
    gboolean answer = kAnswerSentinel;
    guint count = kCountSentinel;
    GError *error = nullptr;
    // The two clock readings enclose nothing but the library call, since account() and latency()
    // take their difference as its duration.
    call.start = g_get_monotonic_time();
    gboolean ok = function == Function::Count ? virtual_input_number_of_ports(&count, &error)
                  : function == Function::Activate
                      ? virtual_input_port_activate(port, &answer, &error)
                      : virtual_input_port_deactivate(port, &answer, &error);
    call.end = g_get_monotonic_time();
    call.ok = ok;
    if (ok) {
        call.value = function == Function::Count ? count : static_cast<guint>(answer);
    } else {
        // Both sentinels are tested whichever function ran; the one not passed in cannot have
        // changed.
        call.out_value_written = answer != kAnswerSentinel || count != kCountSentinel;
        if (error != nullptr) {
            // Null for an error that did not come over the bus; remote then stays empty and
            // error_key() falls back on domain and code. If the call set no error at all, domain
            // stays 0.
            g_autofree char *remote = g_dbus_error_get_remote_error(error);
            call.domain = error->domain;
            call.code = error->code;
            call.remote = remote ? remote : "";
            call.message = error->message;
        }
        g_clear_error(&error);
    }
    return call;
}

int count_fds()
{
    GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
    if (dir == nullptr)
        return -1;
    int n = -1; // the directory's own
    // g_dir_read_name() leaves out "." and "..", so with three descriptors open it returns four
    // names, the directory's own among them, and n ends at 3.
    while (g_dir_read_name(dir) != nullptr)
        n++;
    g_dir_close(dir);
    return n;
}

int count_threads()
{
    g_autofree char *status = nullptr;
    if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr))
        return -1;
    // The newline in the pattern ties the match to the start of a line; atoi() skips the blank
    // before the number.
    const char *line = strstr(status, "\nThreads:");
    return line ? atoi(line + strlen("\nThreads:")) : -1;
}

const char *name_of(Function function)
{
    if (function == Function::Count)
        return "number_of_ports";
    return function == Function::Activate ? "activate" : "deactivate";
}

// The failed call's error, as the account lists it.
std::string error_key(const Call &call)
{
    if (call.domain == 0)
        return "no error";
    if (!call.remote.empty())
        return call.remote;
    return std::string(g_quark_to_string(call.domain)) + " " + std::to_string(call.code);
}

// GIO had addressed the call to an instance's unique name, which the bus no
// longer knows: "The name :1.5 was not provided by any .service files" from
// dbus-daemon, "The name is not activatable" from dbus-broker, which names
// no name (and says the same of a well-known name that no activation file
// names, which the restarts always have).
bool names_a_gone_instance(const Call &call)
{
    return call.domain == G_DBUS_ERROR && call.code == G_DBUS_ERROR_SERVICE_UNKNOWN &&
           (call.message.find("The name :") != std::string::npos ||
            call.message.find("The name is not activatable") != std::string::npos);
}

// The errors the tables give for a service that goes away under its callers.
bool is_restart_error(const Call &call)
{
    return (call.domain == G_DBUS_ERROR && call.code == G_DBUS_ERROR_NO_REPLY) ||
           names_a_gone_instance(call);
}

std::string describe(const Call &call)
{
    std::string what = std::string(name_of(call.function));
    if (call.port >= 0)
        what += "(" + std::to_string(call.port) + ")";
    if (call.ok)
        return what + " -> TRUE, " + std::to_string(call.value);
    return what + " -> FALSE, " + call.message;
}

// A port's Activate or Deactivate, or the root's Get; -2 for anything else.
gint parse_target(const char *path, const char *interface, const char *member, Function &function)
{
    if (g_strcmp0(path, service::kRootPath) == 0) {
        function = Function::Count;
        // The function is already set when this yields -2, so a caller must look at the returned
        // port before it uses function.
        return g_strcmp0(interface, service::kPropertiesInterface) == 0 &&
                       g_strcmp0(member, "Get") == 0
                   ? -1
                   : -2;
    }
    if (!g_str_has_prefix(path, service::kPortPathPrefix) ||
        g_strcmp0(interface, service::kPortInterface) != 0)
        return -2;
    if (g_strcmp0(member, service::kActivate) == 0)
        function = Function::Activate;
    else if (g_strcmp0(member, service::kDeactivate) == 0)
        function = Function::Deactivate;
    else
        return -2;
    guint64 port = 0;
    // The whole rest of the path must be a decimal number: an empty rest or "12/x" is refused. The
    // G_MAXINT limit makes the cast below fit.
    if (!g_ascii_string_to_unsigned(path + strlen(service::kPortPathPrefix), 10, 0, G_MAXINT, &port,
                                    nullptr))
        return -2;
    return static_cast<gint>(port);
}

} // namespace

bool kill_service(int)
{
    // A pid of 0 means that no service runs, and it must not reach kill(), where 0 stands for the
    // caller's whole process group. The argument, the restart's number, is not needed.
    guint32 pid = testbus::service_pid();
    return pid != 0 && kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

Holdings holdings()
{
    // Braces evaluate from left to right, so the heap is read before the two counters allocate
    // anything.
    return Holdings{testbus::heap_in_use(), count_fds(), count_threads()};
}

Run run(int threads, int calls, gint first_port, int n_restarts, const Restart &restart,
        gint64 gap_us)
{
    Run run;
    run.wanted_restarts = restart ? n_restarts : 0;
    run.first_port = first_port;
    run.ports_end = first_port + threads * calls;
    // Everything the run keeps is allocated before the heap is read.
    std::vector<std::vector<Call>> made(threads);
    for (auto &calls_of_thread : made)
        calls_of_thread.reserve(calls);
    run.restarts.reserve(n_restarts);

    std::atomic<int> done{0}, running{threads};
    std::mutex restart_mutex;
    gint64 last_restart = G_MININT64;
    bool served = true; // a call has succeeded since the last restart

    OutputCapture capture;
    run.before = holdings();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; i++) {
                Call call = make_call(function_of(i), first_port + t * calls + i);
                if (call.ok) {
                    std::lock_guard<std::mutex> lock(restart_mutex);
                    served = served || call.start >= last_restart;
                }
                made[t].push_back(std::move(call));
                done++;
            }
            running--;
        });

    const int total = threads * calls;
    for (int n = 0; restart && n < n_restarts; n++) {
        const int due = static_cast<int>(static_cast<gint64>(total) * (n + 1) / (n_restarts + 1));
        auto ready = [&] {
            std::lock_guard<std::mutex> lock(restart_mutex);
            return done >= due && served &&
                   (run.restarts.empty() || g_get_monotonic_time() - last_restart >= gap_us);
        };
        while (running > 0 && !ready())
            g_usleep(500);
        if (running == 0)
            break;
        {
            std::lock_guard<std::mutex> lock(restart_mutex);
            last_restart = g_get_monotonic_time();
            served = false;
            run.restarts.push_back(last_restart);
        }
        if (!restart(n))
            run.failed_restarts++;
    }
    for (auto &worker : workers)
        worker.join();
    // GIO closes a connection that nobody holds on its worker thread, a
    // moment after the last call let go of it, and the next call may have
    // opened another meanwhile: what the run kept is what stays.
    run.after = holdings();
    std::string kept;
    for (int i = 0; i < 200 && !gave_back(run, kept); i++) {
        g_usleep(10000);
        run.after = holdings();
        run.settle_ms += 10;
    }
    run.printed = capture.finish();

    run.calls.reserve(total);
    for (auto &calls_of_thread : made)
        for (Call &call : calls_of_thread)
            run.calls.push_back(std::move(call));
    return run;
}

goffset log_size(const std::string &path)
{
    GStatBuf buf;
    // A log that does not exist yet counts as empty, so its size can still serve as the offset
    // from which read_log() starts.
    return g_stat(path.c_str(), &buf) == 0 ? buf.st_size : 0;
}

bool read_log(const std::string &path, goffset from, std::vector<Record> &records)
{
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr || fseeko(file, from, SEEK_SET) != 0) {
        // Either the open or the seek failed; only in the second case is there a file to close.
        if (file != nullptr)
            fclose(file);
        return false;
    }
    char *line = nullptr;
    size_t size = 0;
    bool ok = true;
    while (getline(&line, &size, file) > 0) {
        // PID EVENT SENDER SERIAL PATH INTERFACE MEMBER [REPLY...]
        char event[16], path[256], interface[256], member[256];
        guint pid = 0;
        int reply_at = 0;
        // The starred fields and %n do not count, which leaves five conversions. Each width is one
        // less than its array, for the terminating null. reply_at becomes the offset just behind
        // the member, where an answer's reply begins.
        if (sscanf(line, "%u %15s %*s %*u %255s %255s %255s%n", &pid, event, path, interface,
                   member, &reply_at) != 5) {
            ok = false;
            break;
        }
        Record record;
        record.port = parse_target(path, interface, member, record.function);
        // Well-formed lines for other methods, such as GetAll, are passed over and do not spoil
        // the result.
        if (record.port == -2)
            continue;
        record.pid = pid;
        record.answered = strcmp(event, "answered") == 0;
        // Strips the blank before the reply and the line's newline, in place, leaving text such as
        // "(true,)" that account() can compare whole.
        if (record.answered)
            record.reply = g_strstrip(line + reply_at);
        records.push_back(std::move(record));
    }
    free(line);
    fclose(file);
    return ok;
}

Account account(const Run &run, const std::vector<Record> &records, guint max_ports)
{
    Account account;
    auto problem = [&account](const std::string &what) {
        if (account.problems.size() < 20)
            account.problems.push_back(what);
        account.n_problems++;
    };

    struct Seen {
        int received = 0, answered = 0;
        std::string reply;
        guint pid = 0;
        Function function = Function::Activate;
    };
    std::unordered_map<gint, Seen> ports;
    int counts_answered = 0;
    std::set<guint> instances;
    for (const Record &record : records) {
        if (record.function == Function::Count) {
            counts_answered += record.answered && record.reply.rfind("error", 0) != 0;
            continue;
        }
        if (record.port < run.first_port || record.port >= run.ports_end)
            continue;
        Seen &seen = ports[record.port];
        if ((seen.received || seen.answered) && seen.function != record.function)
            problem("port " + std::to_string(record.port) + ": received both methods");
        seen.function = record.function;
        if (record.answered) {
            seen.answered++;
            seen.reply = record.reply;
            seen.pid = record.pid;
            instances.insert(record.pid);
        } else {
            seen.received++;
        }
    }
    account.instances = static_cast<int>(instances.size());

    std::set<gint> called;
    int counts_succeeded = 0;
    for (const Call &call : run.calls) {
        account.calls++;
        account.succeeded += call.ok;
        account.longest = std::max(account.longest, call.end - call.start);
        if (call.end - call.start >= kBoundUs)
            problem(describe(call) + ": took " + std::to_string((call.end - call.start) / 1000) +
                    " ms");
        if (!call.ok) {
            account.errors[names_a_gone_instance(call) ? error_key(call) + " (a unique name)"
                                                       : error_key(call)]++;
            if (call.out_value_written)
                problem(describe(call) + ": the out-value was written");
            if (!is_restart_error(call))
                problem(describe(call) + ": not an error of a restart");
        }
        if (call.function == Function::Count) {
            counts_succeeded += call.ok;
            if (call.ok && call.value != max_ports)
                problem(describe(call) + ": MaxPorts is " + std::to_string(max_ports));
            continue;
        }
        called.insert(call.port);
        auto it = ports.find(call.port);
        const Seen none;
        const Seen &seen = it == ports.end() ? none : it->second;
        if (seen.received > 1 || seen.answered > 1)
            problem(describe(call) + ": received " + std::to_string(seen.received) +
                    " times, answered " + std::to_string(seen.answered));
        if (seen.answered > seen.received)
            problem(describe(call) + ": answered without being received");
        if ((seen.received || seen.answered) && seen.function != call.function)
            problem(describe(call) + ": the service received the other method");
        if (call.ok) {
            const char *wanted = call.value ? "(true,)" : "(false,)";
            if (seen.answered == 0)
                problem(describe(call) + ": no instance of the service answered it");
            else if (seen.reply != wanted)
                problem(describe(call) + ": the service answered " + seen.reply);
            continue;
        }
        if (seen.received > 0 && names_a_gone_instance(call))
            problem(describe(call) + ": yet instance " + std::to_string(seen.pid) + " received it");
        account.received_then_failed += seen.received > 0;
        account.answered_then_failed += seen.answered > 0;
    }
    for (const auto &entry : ports)
        if (called.count(entry.first) == 0)
            problem("port " + std::to_string(entry.first) + ": received, but nobody called it");
    // The count has no port of its own: every TRUE needs an answer of its own.
    if (counts_succeeded > counts_answered)
        problem(std::to_string(counts_succeeded) + " counts succeeded, but only " +
                std::to_string(counts_answered) + " were answered");
    if (!run.printed.empty())
        problem("printed: " + run.printed.substr(0, 400));
    if (run.failed_restarts > 0)
        problem(std::to_string(run.failed_restarts) + " restarts could not be made");
    if (static_cast<int>(run.restarts.size()) < run.wanted_restarts)
        problem("the calls ended after " + std::to_string(run.restarts.size()) + " of " +
                std::to_string(run.wanted_restarts) + " restarts");

    // From each restart to the first call that an instance answered which
    // had answered none before it.
    std::vector<std::pair<gint64, guint>> answered; // end, pid
    for (const Call &call : run.calls) {
        if (!call.ok || call.function == Function::Count)
            continue;
        auto it = ports.find(call.port);
        if (it != ports.end())
            answered.emplace_back(call.end, it->second.pid);
    }
    std::sort(answered.begin(), answered.end());
    for (gint64 restart : run.restarts) {
        std::set<guint> old;
        for (const auto &a : answered) {
            if (a.first < restart) {
                old.insert(a.second);
            } else if (old.count(a.second) == 0) {
                account.recovery_ms.push_back(static_cast<double>(a.first - restart) / 1000);
                break;
            }
        }
    }
    return account;
}

std::string summary(const Account &account, const Run &run)
{
    std::string errors;
    for (const auto &entry : account.errors)
        errors += "; " + std::to_string(entry.second) + " " + entry.first;
    // The heap may have shrunk, so the difference is taken signed.
    long long grown =
        static_cast<long long>(run.after.heap) - static_cast<long long>(run.before.heap);
    // The temporary strings whose c_str() is passed here live until the whole statement ends, long
    // enough for the formatting.
    g_autofree char *text = g_strdup_printf(
        "Calls: %d, %d failed%s. The service received %d of the failed calls (it had answered "
        "%d of them); %d instances answered. Longest call: %.1f ms. Across the restarts the "
        "heap went from %zu to %zu bytes (%+.1f a call), the descriptors from %d to %d, the "
        "threads from %d to %d%s.",
        account.calls, account.calls - account.succeeded, errors.c_str(),
        account.received_then_failed, account.answered_then_failed, account.instances,
        static_cast<double>(account.longest) / 1000, run.before.heap, run.after.heap,
        run.calls.empty() ? 0.0
                          : static_cast<double>(grown) / static_cast<double>(run.calls.size()),
        run.before.fds, run.after.fds, run.before.threads, run.after.threads,
        run.settle_ms
            ? (" (read " + std::to_string(run.settle_ms) + " ms after the last call)").c_str()
            : "");
    return text;
}

bool gave_back(const Run &run, std::string &kept)
{
    kept.clear();
    // One more descriptor is let pass, for a bus connection that may be open at the second
    // reading; threads get no such allowance.
    if (run.after.fds > run.before.fds + 1)
        kept += " descriptors: " + std::to_string(run.after.fds - run.before.fds) + ";";
    if (run.after.threads > run.before.threads)
        kept += " threads: " + std::to_string(run.after.threads - run.before.threads) + ";";
    // The run's ports are one a call.
    size_t calls = static_cast<size_t>(run.ports_end - run.first_port);
    // run() asks this while run.calls is still empty, hence the port range. Less than 64 bytes of
    // growth a call is let pass: for 400 calls, anything under 25600. Comparing first keeps the
    // unsigned subtraction from wrapping.
    if (testbus::heap_is_measurable() && run.after.heap > run.before.heap &&
        run.after.heap - run.before.heap >= 64 * calls)
        kept += " heap: " + std::to_string(run.after.heap - run.before.heap) + " bytes;";
    return kept.empty();
}

bool log_calls(const std::string &log, guint max_ports)
{
    g_autofree char *stand_in = g_shell_quote(testbus::stand_in_path().c_str());
    // The option and the path are quoted as one word, so a path with blanks stays a single
    // argument.
    g_autofree char *log_argument =
        g_shell_quote((std::string(control::kCallLogArgument) + log).c_str());
    return testbus::set_service_exec(std::string(stand_in) + " " + log_argument + " " +
                                     control::kMaxPortsArgument + std::to_string(max_ports));
}

Latency latency(const std::vector<Call> &calls)
{
    std::vector<double> ms;
    ms.reserve(calls.size());
    // Failed calls count here too.
    for (const Call &call : calls)
        ms.push_back(static_cast<double>(call.end - call.start) / 1000);
    // The indexing and back() below need at least one element.
    if (ms.empty())
        return {};
    std::sort(ms.begin(), ms.end());
    size_t n = ms.size();
    // An even count has two middle values, for 4 calls ms[1] and ms[2], and takes their mean.
    double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    // The smallest value that at least 99% of the calls do not exceed: for 250 calls 247.5 rounds
    // up to 248, index 247. A single call gives index 0, so the index stays within the vector.
    size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1;
    return Latency{median, ms[p99], ms.back()};
}

} // namespace restarts
