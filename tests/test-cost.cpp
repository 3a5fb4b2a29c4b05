// SPDX-License-Identifier: LGPL-2.1-or-later
// What a call costs, against the same GIO sequence written inline: the bus
// messages it sends, the instructions it runs in the client, and the heap it
// leaves behind. Counts, not times, so that a loaded machine cannot fail them.
#include "bus-monitor.h"
#include "inline-calls.h"
#include "test-fixture.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using reference::Function;
using reference::HeldBus;
using reference::kFunctions;

// One function, with the application holding the system bus or not.
struct CostCase {
    const Function *function;
    bool hold;
};

void PrintTo(const CostCase &c, std::ostream *os)
{
    *os << c.function->name << (c.hold ? ", bus held" : ", bus not held");
}

std::vector<CostCase> all_cases()
{
    std::vector<CostCase> cases;
    for (const Function &f : kFunctions)
        for (bool hold : {true, false})
            cases.push_back({&f, hold});
    return cases;
}

std::string case_name(const testing::TestParamInfo<CostCase> &info)
{
    return std::string(info.param.function->name) + (info.param.hold ? "_held" : "_not_held");
}

// --- Bus messages per call --------------------------------------------------

class Messages : public ServiceTest, public testing::WithParamInterface<CostCase> {};

INSTANTIATE_TEST_SUITE_P(Functions, Messages, testing::ValuesIn(all_cases()), case_name);

TEST_P(Messages, AreThoseOfTheInlineSequence)
{
    constexpr int kCalls = 20;
    const Function &f = *GetParam().function;
    HeldBus held(GetParam().hold);
    monitor::Count inline_count = monitor::count_messages(
        [&f](GError **e) { return reference::inline_sequence(f, e); }, kCalls);
    ASSERT_TRUE(inline_count.ok) << "inline: " << inline_count.failure;
    monitor::Count library = monitor::count_messages(f.library, kCalls);
    ASSERT_TRUE(library.ok) << "library: " << library.failure;

    // The proxy subscribes to nothing: a match rule's AddMatch, sent as the
    // proxy sets up, is what GIO logs a critical for on a connection that
    // has just closed.
    for (const char *kind : {"call AddMatch", "call RemoveMatch"})
        EXPECT_EQ(library.kinds.count(kind), 0u) << kind;

    if (GetParam().hold) {
        // The connection stays, so every message is sent on every call.
        EXPECT_EQ(library.kinds, inline_count.kinds) << "messages of " << kCalls << " calls";
        return;
    }
    // Without a held bus, the connection's own messages vary from call to
    // call; everything else is the same.
    EXPECT_EQ(library.fixed_kinds(), inline_count.fixed_kinds())
        << "messages of " << kCalls << " calls, but for the connection's set-up and tear-down";
    // Of those: at most one connection per call.
    auto n = [&library](const char *kind) {
        auto it = library.kinds.find(kind);
        return it == library.kinds.end() ? 0 : it->second;
    };
    EXPECT_LE(n("call Hello"), kCalls);
    EXPECT_LE(n("signal NameAcquired"), kCalls);
    EXPECT_LE(n("signal NameLost"), kCalls);
    EXPECT_LE(n("signal NameOwnerChanged"), 2 * kCalls);
}

// --- Client instructions per call ------------------------------------------

#ifdef VALGRIND_PATH

// Instructions of a whole cost-calls process under callgrind, all its
// threads together (GDBus's worker thread does part of every call); 0 if
// the run failed, with what it printed in @failure.
guint64 instructions(const char *variant, const CostCase &c, int calls, std::string &failure)
{
    g_autofree char *dir = g_dir_make_tmp("virtual-input-cost-XXXXXX", nullptr);
    if (dir == nullptr) {
        failure = "no temporary directory";
        return 0;
    }
    g_autofree char *out = g_build_filename(dir, "callgrind.out", nullptr);
    g_autofree char *out_arg = g_strconcat("--callgrind-out-file=", out, nullptr);
    std::string count = std::to_string(calls);
    const char *argv[] = {VALGRIND_PATH,
                          "--tool=callgrind",
                          "-q",
                          out_arg,
                          COST_CALLS_PATH,
                          variant,
                          c.function->name,
                          c.hold ? "held" : "not-held",
                          count.c_str(),
                          nullptr};
    g_autofree char *output = nullptr;
    gint status = 0;
    g_autoptr(GError) error = nullptr;
    guint64 total = 0;
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                      nullptr, nullptr, nullptr, &output, &status, &error) ||
        !g_spawn_check_wait_status(status, &error)) {
        failure = std::string(error->message) + "\n" + (output ? output : "");
    } else {
        // The totals line of callgrind's output: "summary: N" (events: Ir).
        g_autofree char *text = nullptr;
        if (g_file_get_contents(out, &text, nullptr, nullptr)) {
            const char *line = strstr(text, "\nsummary: ");
            if (line == nullptr)
                line = strstr(text, "\ntotals: ");
            if (line != nullptr)
                total = g_ascii_strtoull(strchr(line, ':') + 1, nullptr, 10);
        }
        if (total == 0)
            failure = std::string("no instruction count in ") + out;
    }
    unlink(out);
    rmdir(dir);
    return total;
}

#endif

TEST(Instructions, LibraryRunsAtMostFivePercentMoreThanTheInlineSequence)
{
#ifndef VALGRIND_PATH
    GTEST_SKIP() << "no valgrind in this build (cross, sanitized, or VIRTUAL_INPUT_VALGRIND off)";
#else
    ASSERT_TRUE(standin::reset());
    // Two call counts per variant: their difference leaves out start-up and
    // the first call, which sets up GLib's types and, held or not, a
    // connection. Every run at once: a call mostly waits on the bus.
    constexpr int kFew = 5, kMany = 35;
    constexpr double kLimit = 1.05;
    // With the bus held. Without, whether a call connects anew or finds the
    // last call's connection still there is a race inside GIO (see
    // bus-monitor.h) that moves a call's count by a few percent either way.
    std::vector<CostCase> cases;
    for (const CostCase &c : all_cases())
        if (c.hold)
            cases.push_back(c);
    struct Run {
        CostCase c;
        const char *variant;
        int calls;
        guint64 total = 0;
        std::string failure;
    };
    std::vector<Run> runs;
    for (const CostCase &c : cases)
        for (const char *variant : {"inline", "library"})
            for (int calls : {kFew, kMany})
                runs.push_back({c, variant, calls, 0, {}});
    std::vector<std::thread> threads;
    for (Run &run : runs)
        threads.emplace_back(
            [&run] { run.total = instructions(run.variant, run.c, run.calls, run.failure); });
    for (auto &thread : threads)
        thread.join();

    auto per_call = [&](const CostCase &c, const char *variant) {
        guint64 few = 0, many = 0;
        for (const Run &run : runs)
            if (run.c.function == c.function && run.c.hold == c.hold &&
                strcmp(run.variant, variant) == 0)
                (run.calls == kFew ? few : many) = run.total;
        return few == 0 || many <= few ? 0.0 : static_cast<double>(many - few) / (kMany - kFew);
    };
    for (const Run &run : runs)
        ASSERT_TRUE(run.failure.empty()) << run.variant << " " << testing::PrintToString(run.c)
                                         << ", " << run.calls << " calls: " << run.failure;
    for (const CostCase &c : cases) {
        double library = per_call(c, "library"), inline_ir = per_call(c, "inline");
        printf("instructions per call, %s: inline %.0f, library %.0f (%.3fx)\n",
               testing::PrintToString(c).c_str(), inline_ir, library, library / inline_ir);
        ASSERT_GT(inline_ir, 0) << testing::PrintToString(c);
        EXPECT_LE(library, kLimit * inline_ir)
            << testing::PrintToString(c) << ": the library ran " << library
            << " instructions per call, the inline sequence " << inline_ir;
    }
#endif
}

// --- Heap left per call ------------------------------------------------------

void call_many(int n)
{
    gboolean result;
    guint n_ports;
    for (int i = 0; i < n; i++) {
        virtual_input_port_activate(1, &result, nullptr);
        virtual_input_port_deactivate(100, &result, nullptr); // no such object
        virtual_input_number_of_ports(&n_ports, nullptr);
    }
}

class Heap : public ServiceTest {};

// With no main loop running anywhere, a call leaves nothing behind: neither
// with the application holding the system bus nor without.
TEST_F(Heap, StaysFlatWithNoMainLoop)
{
    if (!testbus::heap_is_measurable())
        GTEST_SKIP() << "the heap is ASan's or valgrind's here; mallinfo2 says nothing";
    constexpr int kRounds = 300, kWindows = 3;
    constexpr size_t kBytesPerCall = 64; // a leaked proxy subscription is ~1 KiB
    for (bool hold_bus : {false, true}) {
        HeldBus held(hold_bus);
        call_many(100);
        size_t least = testbus::least_heap_growth(kWindows, [] { call_many(kRounds); });
        EXPECT_LT(least, kBytesPerCall * 3 * kRounds)
            << (hold_bus ? "holding" : "not holding") << " the bus: " << least << " bytes over "
            << 3 * kRounds << " calls";
    }
}

} // namespace
