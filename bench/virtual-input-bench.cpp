// SPDX-License-Identifier: LGPL-2.1-or-later
// Benchmarks of libvirtualinput against the stand-in service on a private bus.
//
// Every call is measured next to the GIO sequence it is meant to be (a fresh
// proxy, one call, a drained private context), next to the single round trip
// underneath it, and next to the shell-out a script would use. The same
// binary counts the bus messages per call, with a monitor on the bus, and
// the heap left behind per call. scripts/bench.sh runs it and writes the
// report; --smoke runs everything once, for CI. long/ is a run of a million
// calls from 16 threads across restarts of the service, each call held
// against the service's call log, for what the process holds from its
// start to its end; bench.sh leaves it out (--benchmark_filter=^long/).

#include "bus-monitor.h"
#include "inline-calls.h"
#include "restart-load.h"
#include "stand-in-interface.h"
#include "test-bus.h"

#include <virtual-input.h>

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

using reference::Function;
using reference::HeldBus;
using reference::kFunctions;

constexpr char kPortPath[] = "/com/tolm/VirtualInput/Port/1";

bool smoke = false;
std::atomic<bool> any_failed{false};

using Call = std::function<gboolean(GError **)>;

void fail(benchmark::State &state, GError *error, const char *what)
{
    any_failed = true;
    fprintf(stderr, "%s: %s\n", what, error != nullptr ? error->message : "failed");
    g_clear_error(&error);
    state.SkipWithError(what);
}

// --- What is measured -------------------------------------------------------

// The library, the inline sequences and the floor: tests/inline-calls.h.

// What a shell script does: one gdbus process per call.
gboolean shell_out_activate(GError **error)
{
    const char *argv[] = {"gdbus",
                          "call",
                          "--system",
                          "--dest",
                          service::kBusName,
                          "--object-path",
                          kPortPath,
                          "--method",
                          "com.tolm.VirtualInput.Port.Activate",
                          nullptr};
    g_autofree char *out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, &status, error) ||
        !g_spawn_check_wait_status(status, error))
        return FALSE;
    if (g_strcmp0(out, "(true,)\n") != 0) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "gdbus printed '%s'", out);
        return FALSE;
    }
    return TRUE;
}

// The stand-in records every call; forget them between runs so that it
// answers as fast at the end as at the start.
void reset_stand_in(const benchmark::State &)
{
    if (!standin::reset()) {
        any_failed = true;
        fprintf(stderr, "the stand-in did not take a reset\n");
    }
}

// --- Time per call and calls per second --------------------------------------

void run_timed(benchmark::State &state, bool hold, const Call &call)
{
    HeldBus held(hold);
    for (auto _ : state) {
        GError *error = nullptr;
        if (!call(&error)) {
            fail(state, error, "call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void run_floor(benchmark::State &state, const Function &f)
{
    HeldBus held(true);
    if (held.get() == nullptr) {
        fail(state, nullptr, "no system bus");
        return;
    }
    run_timed(state, true,
              [&](GError **error) { return reference::connection_call(held.get(), f, error); });
}

// The library and the inline sequence call for call in turn, each timed on
// its own, so that the ratio of the two is taken under the same load.
void run_paired(benchmark::State &state, bool hold, const Function &f)
{
    using Clock = std::chrono::steady_clock;
    HeldBus held(hold);
    Clock::duration library{}, inline_time{};
    bool library_first = true;
    for (auto _ : state) {
        GError *error = nullptr;
        bool ok = true;
        for (int turn = 0; turn < 2 && ok; turn++) {
            bool library_turn = (turn == 0) == library_first;
            auto start = Clock::now();
            ok = library_turn ? f.library(&error) : reference::inline_sequence(f, &error);
            (library_turn ? library : inline_time) += Clock::now() - start;
        }
        if (!ok) {
            fail(state, error, "call failed");
            break;
        }
        library_first = !library_first;
    }
    if (inline_time.count() > 0)
        state.counters["library_over_inline"] =
            std::chrono::duration<double>(library) / std::chrono::duration<double>(inline_time);
}

// --- Messages per call -------------------------------------------------------

void run_messages(benchmark::State &state, bool hold, const Call &call)
{
    HeldBus held(hold);
    for (auto _ : state) {
        monitor::Count count = monitor::count_messages(call, smoke ? 2 : 200);
        if (!count.ok) {
            any_failed = true;
            fprintf(stderr, "%s\n", count.failure.c_str());
            state.SkipWithError(count.failure.c_str());
            break;
        }
        for (const auto &entry : count.kinds)
            state.counters["msg " + entry.first] = static_cast<double>(entry.second) / count.calls;
        state.counters["messages_per_call"] = static_cast<double>(count.total()) / count.calls;
        state.counters["fixed_messages_per_call"] =
            static_cast<double>(count.fixed()) / count.calls;
        state.counters["calls"] = count.calls;
    }
}

// --- Memory per call ---------------------------------------------------------

// The process's heap still grows a little over its first few thousand calls
// and then levels off (less after a longer warm-up); the warm-up keeps that
// one-off growth out of the per-call figure.

long long heap_in_use()
{
    return static_cast<long long>(testbus::heap_in_use());
}

void run_memory(benchmark::State &state, bool hold, const Call &call)
{
    const int warm_up = smoke ? 5 : 2000;
    const int calls = smoke ? 10 : 10000;
    HeldBus held(hold);
    for (auto _ : state) {
        GError *error = nullptr;
        bool ok = true;
        for (int i = 0; i < warm_up && ok; i++)
            ok = call(&error);
        long long before = heap_in_use();
        for (int i = 0; i < calls && ok; i++)
            ok = call(&error);
        long long after = heap_in_use();
        if (!ok) {
            fail(state, error, "call failed");
            break;
        }
        state.counters["bytes_per_call"] = static_cast<double>(after - before) / calls;
        state.counters["calls"] = calls;
        state.counters["warm_up"] = warm_up;
    }
}

// --- A long run across restarts ---------------------------------------------

// A million calls in ten rounds, the service killed twice in each; what the
// process holds is read as the run begins and after every round, and every
// round's calls are accounted for (tests/restart-load.h).
void run_long(benchmark::State &state)
{
    constexpr guint kMaxPorts = G_MAXINT32;
    const int rounds = 10, threads = 16, calls = smoke ? 4 : 6250, kills = smoke ? 1 : 2;
    g_autofree char *dir = g_dir_make_tmp("virtual-input-long-XXXXXX", nullptr);
    std::string log = std::string(dir ? dir : "") + "/calls.log";
    if (dir == nullptr || !restarts::log_calls(log, kMaxPorts) || !standin::quit()) {
        fail(state, nullptr, "could not start the stand-in with a call log");
        return;
    }
    for (auto _ : state) {
        restarts::run(threads, 4, 0, 0, nullptr); // GIO's own, set up once
        restarts::Holdings start, most, end;
        long long calls_made = 0, failed = 0, problems = 0, acted = 0;
        gint port = threads * 4;
        for (int r = 0; r < rounds; r++) {
            goffset from = restarts::log_size(log);
            restarts::Run run = restarts::run(threads, calls, port, kills, restarts::kill_service);
            port = run.ports_end;
            if (r == 0)
                start = most = run.before;
            end = run.after;
            most.heap = std::max(most.heap, end.heap);
            most.fds = std::max(most.fds, end.fds);
            most.threads = std::max(most.threads, end.threads);
            std::vector<restarts::Record> records;
            restarts::Account account{};
            if (restarts::read_log(log, from, records))
                account = restarts::account(run, records, kMaxPorts);
            else
                account.n_problems = 1;
            for (const std::string &problem : account.problems)
                fprintf(stderr, "long: %s\n", problem.c_str());
            fprintf(stderr,
                    "long: round %d: %d calls, %d failed; heap %zu, %d descriptors, %d threads\n",
                    r + 1, account.calls, account.calls - account.succeeded, end.heap, end.fds,
                    end.threads);
            calls_made += account.calls;
            failed += account.calls - account.succeeded;
            problems += account.n_problems;
            acted += account.received_then_failed;
            // The log is read; what the instances append next starts anew.
            if (truncate(log.c_str(), 0) != 0)
                problems++;
        }
        if (problems > 0)
            fail(state, nullptr, "calls not accounted for");
        auto grown = [](size_t to, size_t from) {
            return static_cast<double>(static_cast<long long>(to) - static_cast<long long>(from));
        };
        state.counters["calls"] = static_cast<double>(calls_made);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["wrong"] = static_cast<double>(problems);
        state.counters["received_then_failed"] = static_cast<double>(acted);
        state.counters["restarts"] = rounds * kills;
        state.counters["heap_grown_bytes"] = grown(end.heap, start.heap);
        state.counters["heap_most_above_start"] = grown(most.heap, start.heap);
        state.counters["fds_start"] = start.fds;
        state.counters["fds_end"] = end.fds;
        state.counters["fds_most"] = most.fds;
        state.counters["threads_start"] = start.threads;
        state.counters["threads_end"] = end.threads;
        state.counters["threads_most"] = most.threads;
    }
    testbus::set_service_exec("");
    standin::quit();
    g_unlink(log.c_str());
    g_rmdir(dir);
}

// --- Registration ------------------------------------------------------------

const char *held_name(bool hold)
{
    return hold ? "held" : "not-held";
}

benchmark::internal::Benchmark *timed(benchmark::internal::Benchmark *b)
{
    b->UseRealTime()->Unit(benchmark::kMicrosecond)->Setup(reset_stand_in);
    if (smoke)
        b->Iterations(1)->Repetitions(1);
    return b;
}

benchmark::internal::Benchmark *once(benchmark::internal::Benchmark *b)
{
    return b->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->Setup(reset_stand_in);
}

void register_benchmarks()
{
    using benchmark::RegisterBenchmark;
    using benchmark::State;

    const Function &activate = kFunctions[0];
    timed(RegisterBenchmark("time/floor/activate/held", [&](State &s) { run_floor(s, activate); }));
    for (const Function &f : kFunctions) {
        for (bool hold : {true, false}) {
            std::string suffix = std::string(f.name) + "/" + held_name(hold);
            timed(RegisterBenchmark(("time/inline/" + suffix).c_str(), [&f, hold](State &s) {
                run_timed(s, hold, [&f](GError **e) { return reference::inline_sequence(f, e); });
            }));
            timed(RegisterBenchmark(("time/library/" + suffix).c_str(),
                                    [&f, hold](State &s) { run_timed(s, hold, f.library); }));
            timed(RegisterBenchmark(("time/paired/" + suffix).c_str(),
                                    [&f, hold](State &s) { run_paired(s, hold, f); }));
        }
    }
    timed(RegisterBenchmark("time/shell-out/activate/not-held",
                            [](State &s) { run_timed(s, false, shell_out_activate); }));

    for (bool hold : {true, false})
        timed(RegisterBenchmark(
                  (std::string("threads/library/activate/") + held_name(hold)).c_str(),
                  [hold, &activate](State &s) { run_timed(s, hold, activate.library); }))
            ->ThreadRange(1, 16);

    once(RegisterBenchmark("messages/floor/activate/held", [&](State &s) {
        HeldBus held(true);
        run_messages(s, true, [&](GError **e) {
            return reference::connection_call(held.get(), activate, e);
        });
    }));
    for (const Function &f : kFunctions) {
        for (bool hold : {true, false}) {
            std::string suffix = std::string(f.name) + "/" + held_name(hold);
            once(RegisterBenchmark(("messages/inline/" + suffix).c_str(), [&f, hold](State &s) {
                run_messages(s, hold,
                             [&f](GError **e) { return reference::inline_sequence(f, e); });
            }));
            once(RegisterBenchmark(("messages/library/" + suffix).c_str(),
                                   [&f, hold](State &s) { run_messages(s, hold, f.library); }));
            once(RegisterBenchmark(("memory/library/" + suffix).c_str(),
                                   [&f, hold](State &s) { run_memory(s, hold, f.library); }));
        }
    }
    once(RegisterBenchmark("messages/shell-out/activate/not-held",
                           [](State &s) { run_messages(s, false, shell_out_activate); }));
    RegisterBenchmark("long/library/restarts", run_long)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

} // namespace

int main(int argc, char **argv)
{
    // --smoke is ours: every benchmark once, to show that it still runs.
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    if (!testbus::start()) {
        fprintf(stderr, "could not start the private bus\n");
        testbus::stop();
        return 1;
    }
    // Started once, here, so that no benchmark pays for bus activation.
    bool ready = standin::reset();
    if (ready) {
        register_benchmarks();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } else {
        fprintf(stderr, "the stand-in service did not start\n");
    }
    testbus::stop();
    return ready && !any_failed ? 0 : 1;
}
