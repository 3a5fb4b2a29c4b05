// SPDX-License-Identifier: LGPL-2.1-or-later
// What a call costs on the device's own system bus, as ratios taken in one
// run (absolute times under emulation say nothing): the library against
// the inline GIO sequence, call by call in pairs, and against the floor of
// one round trip on a held connection; bus messages per call; heap left
// per call with no main loop; the latency of calls idle, under load and
// across restarts of the service. Prints Markdown tables. It checks
// nothing but the restarts' calls, each of which it holds against the
// service's call log (tests/restart-load.h): a wrong one fails it.
//
// Usage: device-figures times [PAIRS]   as any user
//        device-figures heap
//        device-figures messages        as root: it becomes a bus monitor
//        device-figures restarts --log=FILE --max-ports=N [--requests=FIFO]
//                       [--threads=N] [--calls=N] [--idle-calls=N] [--restarts=N]
//                       [--gap=SECONDS]
// on the system bus, with com.tolm.VirtualInput activatable there; for
// restarts, a stand-in started with --call-log=FILE and --max-ports=N.
// Each restart is asked of whoever reads FIFO, as a line "restart" or
// "kill" in turn; without one the program kills the service itself.
// With --private-bus first, all of it runs on a private bus of its own
// with the stand-in (natively, for comparison); restarts then needs no
// --log or --max-ports.
#include "bus-monitor.h"
#include "inline-calls.h"
#include "restart-load.h"
#include "test-bus.h"

#include <glib/gstdio.h>

#include <virtual-input.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

using reference::Function;
using reference::HeldBus;
using reference::kFunctions;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char *bus_word(bool hold)
{
    return hold ? "held" : "not held";
}

bool fail(const char *what, GError *error)
{
    fprintf(stderr, "device-figures: %s: %s\n", what, error ? error->message : "wrong reply");
    g_clear_error(&error);
    return false;
}

// Microseconds one call took, or a negative number if it failed.
template <typename Call> double timed(Call call)
{
    GError *error = nullptr;
    gint64 start = g_get_monotonic_time();
    gboolean ok = call(&error);
    double us = static_cast<double>(g_get_monotonic_time() - start);
    if (!ok) {
        fail("a call", error);
        return -1;
    }
    return us;
}

// Each round makes the library's call, the inline sequence and the single
// round trip once, in an order that turns with the round, so that whatever
// else the device does falls on all three alike.
bool times(int rounds)
{
    // The floor's connection is a private one: the shared system-bus
    // connection, held here, would make every "not held" call a held one.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) floor_bus = g_dbus_connection_new_for_address_sync(
        testbus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (floor_bus == nullptr)
        return fail("the system bus", g_steal_pointer(&error));
    printf("| Function | Application's bus | library / inline, median of %d pairs | library / "
           "one round trip, medians |\n|---|---|---|---|\n",
           rounds);
    for (const Function &f : kFunctions) {
        for (bool hold : {false, true}) {
            HeldBus held(hold);
            auto library = [&f](GError **e) { return f.library(e); };
            auto inline_call = [&f](GError **e) { return reference::inline_sequence(f, e); };
            auto floor = [&](GError **e) { return reference::connection_call(floor_bus, f, e); };
            std::vector<double> ratios, library_us, floor_us;
            for (int i = -3; i < rounds; i++) { // three rounds to warm up
                double t[3];
                for (int k = 0; k < 3; k++) {
                    int which = (i + 3 + k) % 3;
                    t[which] = which == 0   ? timed(library)
                               : which == 1 ? timed(inline_call)
                                            : timed(floor);
                    if (t[which] < 0)
                        return false;
                }
                if (i < 0)
                    continue;
                ratios.push_back(t[0] / t[1]);
                library_us.push_back(t[0]);
                floor_us.push_back(t[2]);
            }
            printf("| `%s` | %s | %.3f | %.2f |\n", f.name, bus_word(hold), median(ratios),
                   median(library_us) / median(floor_us));
        }
    }
    return true;
}

// As the cost test measures it: the least growth over three runs of rounds
// of the three calls, with the application holding the bus and without.
bool heap()
{
    constexpr int kRounds = 50, kWindows = 3;
    printf("| Application's bus | heap left per call, bytes |\n|---|---|\n");
    for (bool hold : {false, true}) {
        HeldBus held(hold);
        bool ok = true;
        auto rounds = [&ok](int n) {
            for (int i = 0; i < n && ok; i++)
                for (const Function &f : kFunctions) {
                    GError *error = nullptr;
                    if (ok && !f.library(&error))
                        ok = fail("a call", error);
                }
        };
        rounds(20);
        size_t least = testbus::least_heap_growth(kWindows, [&rounds] { rounds(kRounds); });
        if (!ok)
            return false;
        printf("| %s | %.1f |\n", bus_word(hold), static_cast<double>(least) / (3 * kRounds));
    }
    return true;
}

std::string kinds_text(const std::map<std::string, int> &kinds, int calls)
{
    std::string text;
    for (const auto &entry : kinds) {
        g_autofree char *item =
            g_strdup_printf("%s%s %g", text.empty() ? "" : ", ", entry.first.c_str(),
                            static_cast<double>(entry.second) / calls);
        text += item;
    }
    return text;
}

bool messages()
{
    constexpr int kCalls = 20;
    printf("| Function | Application's bus | library, per call | inline, per call | the "
           "library's, but for its connection's own |\n|---|---|---|---|---|\n");
    for (const Function &f : kFunctions) {
        for (bool hold : {false, true}) {
            HeldBus held(hold);
            monitor::Count library = monitor::count_messages(f.library, kCalls);
            monitor::Count inline_count = monitor::count_messages(
                [&f](GError **e) { return reference::inline_sequence(f, e); }, kCalls);
            if (!library.ok || !inline_count.ok) {
                fprintf(stderr, "device-figures: counting messages: %s\n",
                        (library.ok ? inline_count : library).failure.c_str());
                return false;
            }
            printf("| `%s` | %s | %g | %g | %s |\n", f.name, bus_word(hold),
                   static_cast<double>(library.total()) / kCalls,
                   static_cast<double>(inline_count.total()) / kCalls,
                   kinds_text(library.fixed_kinds(), kCalls).c_str());
        }
    }
    return true;
}

// --- Calls across restarts --------------------------------------------------

struct RestartSettings {
    char *log = nullptr, *requests = nullptr;
    gint max_ports = 0, threads = 16, calls = 600, idle_calls = 400, restarts = 10;
    gdouble gap = 0; // s
};

std::string phase_row(const char *name, const restarts::Latency &l, const restarts::Latency &idle)
{
    g_autofree char *row =
        g_strdup_printf("| %s | %.2f | %.2f | %.2f |\n", name, l.median / idle.median,
                        l.p99 / idle.p99, l.max / idle.max);
    return row;
}

// Idle (one thread), under load and across the restarts (the threads): the
// calls' times as ratios to the idle ones, each call accounted for.
bool restart_figures(const RestartSettings &s)
{
    if (s.log == nullptr || s.max_ports <= 0) {
        fprintf(stderr, "device-figures: restarts needs --log and --max-ports\n");
        return false;
    }
    // A restart asked of the FIFO's reader; the FIFO is opened as the
    // restarts begin, and its reader stops when it is closed.
    int requests = -1;
    restarts::Restart restart = restarts::kill_service;
    if (s.requests != nullptr)
        restart = [&](int n) {
            if (requests < 0)
                requests = open(s.requests, O_WRONLY | O_CLOEXEC);
            const char *line = n % 2 ? "kill\n" : "restart\n";
            return requests >= 0 &&
                   write(requests, line, strlen(line)) == static_cast<ssize_t>(strlen(line));
        };

    restarts::Run warm_up = restarts::run(s.threads, 4, 0, 0, nullptr);
    goffset from = restarts::log_size(s.log);
    restarts::Run idle = restarts::run(1, s.idle_calls, warm_up.ports_end, 0, nullptr);
    restarts::Run load = restarts::run(s.threads, s.calls, idle.ports_end, 0, nullptr);
    restarts::Run across = restarts::run(s.threads, s.calls, load.ports_end, s.restarts, restart,
                                         static_cast<gint64>(s.gap * G_USEC_PER_SEC));
    if (requests >= 0)
        close(requests);

    // One account of all three: each port is called once in all.
    restarts::Run all = across;
    all.first_port = idle.first_port;
    for (const restarts::Run *phase : {&idle, &load}) {
        all.calls.insert(all.calls.end(), phase->calls.begin(), phase->calls.end());
        all.printed += phase->printed;
    }
    std::vector<restarts::Record> records;
    if (!restarts::read_log(s.log, from, records)) {
        fprintf(stderr, "device-figures: cannot read the call log %s\n", s.log);
        return false;
    }
    restarts::Account account = restarts::account(all, records, static_cast<guint>(s.max_ports));

    restarts::Latency idle_ms = restarts::latency(idle.calls);
    printf("%d threads, %d calls each, under load and across %d restarts (%s; at least %.1f s "
           "apart); %d calls alone, idle, before them.\n\n",
           s.threads, s.calls, s.restarts,
           s.requests ? "systemctl restart and SIGKILL under Restart=on-failure, in turn"
                      : "SIGKILL, and a start by the bus's activation",
           s.gap, s.idle_calls);
    printf("| Calls | median | 99th percentile | maximum |\n|---|---|---|---|\n");
    printf("| idle, one thread, ms | %.2f | %.2f | %.2f |\n", idle_ms.median, idle_ms.p99,
           idle_ms.max);
    printf("%s",
           phase_row("under load, times idle", restarts::latency(load.calls), idle_ms).c_str());
    printf("%s",
           phase_row("across the restarts, times idle", restarts::latency(across.calls), idle_ms)
               .c_str());
    std::vector<double> recovery = account.recovery_ms;
    std::sort(recovery.begin(), recovery.end());
    if (!recovery.empty())
        printf("\nFrom a restart to the first call a new instance answered, over %zu restarts: "
               "median %.1f ms, longest %.1f ms (%.1f and %.1f times an idle call).\n",
               recovery.size(), recovery[recovery.size() / 2], recovery.back(),
               recovery[recovery.size() / 2] / idle_ms.median, recovery.back() / idle_ms.median);
    printf("\n%s\n", restarts::summary(account, across).c_str());

    bool ok = account.n_problems == 0;
    for (const std::string &problem : account.problems)
        fprintf(stderr, "device-figures: wrong: %s\n", problem.c_str());
    if (account.n_problems > static_cast<int>(account.problems.size()))
        fprintf(stderr, "device-figures: and %d more\n",
                account.n_problems - static_cast<int>(account.problems.size()));
    std::string kept;
    if (!restarts::gave_back(across, kept)) {
        fprintf(stderr, "device-figures: the run kept%s\n", kept.c_str());
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    gboolean private_bus = FALSE;
    RestartSettings restart_settings;
    GOptionEntry entries[] = {
        {"private-bus", 0, 0, G_OPTION_ARG_NONE, &private_bus,
         "A private bus with the stand-in, not the system bus", nullptr},
        {"log", 0, 0, G_OPTION_ARG_FILENAME, &restart_settings.log,
         "restarts: the service's call log", "FILE"},
        {"max-ports", 0, 0, G_OPTION_ARG_INT, &restart_settings.max_ports,
         "restarts: the service's MaxPorts", "N"},
        {"requests", 0, 0, G_OPTION_ARG_FILENAME, &restart_settings.requests,
         "restarts: the FIFO that restarts are asked of", "FIFO"},
        {"threads", 0, 0, G_OPTION_ARG_INT, &restart_settings.threads, "restarts: threads", "N"},
        {"calls", 0, 0, G_OPTION_ARG_INT, &restart_settings.calls,
         "restarts: calls per thread under load and across the restarts", "N"},
        {"idle-calls", 0, 0, G_OPTION_ARG_INT, &restart_settings.idle_calls,
         "restarts: calls of one thread alone", "N"},
        {"restarts", 0, 0, G_OPTION_ARG_INT, &restart_settings.restarts, "restarts: restarts", "N"},
        {"gap", 0, 0, G_OPTION_ARG_DOUBLE, &restart_settings.gap,
         "restarts: the least time from one restart to the next", "SECONDS"},
        {}};
    g_autoptr(GOptionContext) context =
        g_option_context_new("times [PAIRS] | heap | messages | restarts");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "device-figures: %s\n", error->message);
        return 2;
    }
    const char *what = argc > 1 ? argv[1] : "";

    g_autofree char *dir = nullptr;
    std::string log;
    if (private_bus) {
        dir = g_dir_make_tmp("virtual-input-figures-XXXXXX", nullptr);
        log = std::string(dir ? dir : "") + "/calls.log";
        if (restart_settings.max_ports <= 0)
            restart_settings.max_ports = 1000000;
        if (dir == nullptr || !testbus::start() ||
            !restarts::log_calls(log, static_cast<guint>(restart_settings.max_ports)) ||
            !standin::reset()) {
            fprintf(stderr, "device-figures: could not start a private bus with the stand-in\n");
            testbus::stop();
            return 1;
        }
        g_free(restart_settings.log);
        restart_settings.log = g_strdup(log.c_str());
        // The bus's own policy lets anyone ask the stand-in anything.
        g_clear_pointer(&restart_settings.requests, g_free);
    } else if (!testbus::use_system_bus()) {
        // The device's own bus: nothing is started, the service is activated.
        fprintf(stderr, "device-figures: no system bus address\n");
        return 1;
    }
    bool ok;
    int status = 0;
    if (strcmp(what, "times") == 0)
        ok = times(argc > 2 ? atoi(argv[2]) : 100);
    else if (strcmp(what, "heap") == 0)
        ok = heap();
    else if (strcmp(what, "messages") == 0)
        ok = messages();
    else if (strcmp(what, "restarts") == 0)
        ok = restart_figures(restart_settings);
    else {
        g_autofree char *help = g_option_context_get_help(context, TRUE, nullptr);
        fprintf(stderr, "%s", help);
        ok = false;
        status = 2;
    }
    if (private_bus) {
        testbus::stop();
        g_unlink(log.c_str());
        g_rmdir(dir);
    }
    g_free(restart_settings.log);
    g_free(restart_settings.requests);
    return status ? status : ok ? 0 : 1;
}
