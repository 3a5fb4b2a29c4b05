// SPDX-License-Identifier: LGPL-2.1-or-later
// Benchmarks of libvirtualinput against the stand-in service on a private bus.
//
// Every call is measured next to the GIO sequence it is meant to be (a fresh
// proxy, one call, a drained private context), next to the single round trip
// underneath it, and next to the shell-out a script would use. The same
// binary counts the bus messages per call, with a monitor on the bus, and
// the heap left behind per call. scripts/bench.sh runs it and writes the
// report; --smoke runs everything once, for CI.

#include "bus-monitor.h"
#include "inline-calls.h"
#include "stand-in-interface.h"
#include "test-bus.h"

#include <virtual-input.h>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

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
