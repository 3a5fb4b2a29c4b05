// SPDX-License-Identifier: LGPL-2.1-or-later
// Many threads at once, every outcome mixed in, and memory that stays flat;
// calls from a thread that runs its own main loop and from one that runs none.
#include "stand-in-interface.h"
#include "test-fixture.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// arrange_kinds sets this name on port 2 and kKinds expects it back, so both sides must use the
// same constant.
constexpr char kBusy[] = "com.tolm.VirtualInput.Error.Busy";

// One kind of call with its one right outcome.
struct Kind {
    // Leads the failure text, so a message from a mixed run tells which row went wrong.
    const char *name;
    gint port; // -1: a negative port; G_MININT: the port count
    bool activate;
    bool ok;
    // Compared only where ok is true; in a failing row it is a filler.
    gboolean answer;
    // With a remote error, code is ignored and the remote name is compared instead.
    GQuark domain; // 0: a remote error
    gint code;
    const char *remote;
};

// Ports 0 to 4 depend on what arrange_kinds sets for them, so a row and its arrangement must
// change together.
const Kind kKinds[] = {
    {"true", 0, true, true, TRUE, 0, 0, ""},
    {"false", 1, false, true, FALSE, 0, 0, ""},
    {"error reply", 2, true, false, 0, 0, 0, kBusy},
    {"wrong type", 3, false, false, 0, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, ""},
    {"delayed", 4, true, true, TRUE, 0, 0, ""},
    {"no such object", 100, false, false, 0, 0, 0, "org.freedesktop.DBus.Error.UnknownObject"},
    {"negative port", -1, true, false, 0, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, ""},
    {"count", G_MININT, false, true, service::kDefaultMaxPorts, 0, 0, ""},
};

// The chain stops at the first step that fails, and SetUp then aborts the test before a call is
// made.
bool arrange_kinds()
{
    return standin::reset() && standin::set_port_answer(0, TRUE) &&
           standin::set_port_answer(1, FALSE) && standin::set_port_error(2, kBusy, "busy") &&
           standin::set_port_reply(3, g_variant_new_parsed("(int32 1,)")) &&
           standin::set_port_answer(4, TRUE) && standin::set_port_delay(4, 20);
}

// Makes the call and returns what was wrong with its outcome, or "".
std::string call_and_check(const Kind &kind)
{
    // The out-values start as sentinels, so a failing call that writes to one is noticed.
    gboolean result = kSentinel;
    guint n_ports = kCountSentinel;
    GError *error = nullptr;
    gboolean ok;
    if (kind.port == G_MININT)
        ok = virtual_input_number_of_ports(&n_ports, &error);
    else
        ok = (kind.activate ? virtual_input_port_activate
                            : virtual_input_port_deactivate)(kind.port, &result, &error);
    // Both out-values are brought to guint so that the checks below serve the count and the
    // boolean alike.
    guint got = kind.port == G_MININT ? n_ports : static_cast<guint>(result);
    guint untouched = kind.port == G_MININT ? kCountSentinel : static_cast<guint>(kSentinel);

    // The first mismatch wins, and the order matters: a failure without an error is caught before
    // the branches that read error->message.
    std::string wrong;
    if (ok != (kind.ok ? TRUE : FALSE))
        wrong = ok ? "succeeded" : std::string("failed: ") + (error ? error->message : "no error");
    else if (kind.ok && (error != nullptr || got != static_cast<guint>(kind.answer)))
        wrong = "wrong answer " + std::to_string(got);
    else if (!kind.ok && got != untouched)
        wrong = "out-value written";
    else if (!kind.ok && error == nullptr)
        wrong = "no error";
    else if (!kind.ok && kind.domain != 0 && !g_error_matches(error, kind.domain, kind.code))
        wrong = std::string("error ") + error->message;
    else if (!kind.ok && kind.domain == 0 && remote_name(error) != kind.remote)
        wrong = std::string("error ") + error->message;
    // The message has been copied into the string by now, so the error can go; leaving it would
    // show up as heap growth.
    g_clear_error(&error);
    return wrong.empty() ? wrong : std::string(kind.name) + ": " + wrong;
}

// Shared by all threads of a run: the mutex guards the list, while the call counter is atomic and
// needs no lock.
struct Failures {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<int> calls{0};
    void add(std::string what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Later failures are dropped to keep the output short, so the size of the list is not the
        // number of failures.
        if (seen.size() < 20)
            seen.push_back(std::move(what));
    }
};

void run_threads(int n_threads, int n_calls, Failures &failures)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++)
        threads.emplace_back([t, n_calls, &failures] {
            for (int i = 0; i < n_calls; i++) {
                // Threads start at different rows: with eight rows, thread 0 starts at row 0,
                // thread 1 at 7, thread 2 at 14 % 8 = 6. Any eight calls in a row by one thread
                // cover the whole table.
                const Kind &kind = kKinds[(t * 7 + i) % G_N_ELEMENTS(kKinds)];
                std::string wrong = call_and_check(kind);
                failures.calls++;
                if (!wrong.empty())
                    failures.add("thread " + std::to_string(t) + " call " + std::to_string(i) +
                                 ": " + wrong);
            }
        });
    // After the joins the caller may read the failures without the lock, and the references the
    // threads captured have stayed valid.
    for (auto &thread : threads)
        thread.join();
}

class Load : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(arrange_kinds());
        // Drops what was logged up to here, so TearDown judges only the messages of the test
        // itself.
        testbus::take_log();
    }
    void TearDown() override
    {
        auto log = testbus::take_log();
        EXPECT_TRUE(log.empty()) << log.size()
                                 << " messages logged, the first: " << (log.empty() ? "" : log[0]);
    }
};

TEST_F(Load, SixtyFourThreadsGetEveryOutcomeRightAndLeaveNothing)
{
    constexpr int kThreads = 64, kCalls = 200;
    // Memory that is set up once and then kept is taken here, before the first reading, and so
    // does not count as growth.
    Failures warm_up;
    run_threads(kThreads, 10, warm_up);
    size_t before = testbus::heap_in_use();

    Failures failures;
    run_threads(kThreads, kCalls, failures);
    size_t after = testbus::heap_in_use();

    // Failed calls count too, so this shows that all 64 * 200 = 12800 calls returned.
    EXPECT_EQ(failures.calls.load(), kThreads * kCalls);
    for (const std::string &f : failures.seen)
        ADD_FAILURE() << f;
    EXPECT_TRUE(warm_up.seen.empty());
    // The sizes are unsigned; a heap that shrank would otherwise wrap to a huge growth.
    size_t grown = after > before ? after - before : 0;
    printf("load: %d threads x %d calls, heap grew %zu bytes\n", kThreads, kCalls, grown);
    if (testbus::heap_is_measurable()) {
        // The limit is 32 * 12800 = 409600 bytes, so losing a block of 32 bytes in each call would
        // fail.
        EXPECT_LT(grown, 32u * kThreads * kCalls) << grown << " bytes";
    }
}

// Makes calls from inside a main loop the thread runs in a context of its
// own, or from a thread that runs no loop at all.
void calls_in_thread(bool with_loop, int n_calls, Failures &failures, bool &pending_after)
{
    // Capturing by reference is sound because the function joins the thread before it returns.
    std::thread thread([&] {
        auto one = [&](int i) {
            std::string wrong = call_and_check(kKinds[i % G_N_ELEMENTS(kKinds)]);
            failures.calls++;
            if (!wrong.empty())
                failures.add(wrong);
        };
        // pending_after is left as the caller set it in this mode, as there is no context to look
        // at.
        if (!with_loop) {
            for (int i = 0; i < n_calls; i++)
                one(i);
            return;
        }
        GMainContext *context = g_main_context_new();
        // GIO delivers asynchronous results to the thread's default context, so anything a call
        // left there would be seen by the pending check below.
        g_main_context_push_thread_default(context);
        GMainLoop *loop = g_main_loop_new(context, FALSE);
        int done = 0;
        // The source callback is a plain function pointer and cannot capture, so its state travels
        // through this struct.
        struct Turn {
            std::function<void(int)> *one;
            int *done;
            int n;
            GMainLoop *loop;
        };
        std::function<void(int)> call = one;
        // It lives on this stack frame, which is enough: the source is removed before the loop
        // returns.
        Turn turn{&call, &done, n_calls, loop};
        GSource *idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                auto *t = static_cast<Turn *>(data);
                (*t->one)((*t->done)++);
                // The count has already gone up, so with n = 40 the calls get 0 to 39 and the last
                // one ends the loop. One call is made per dispatch, each from inside the running
                // loop.
                if (*t->done < t->n)
                    return G_SOURCE_CONTINUE;
                g_main_loop_quit(t->loop);
                return G_SOURCE_REMOVE;
            },
            &turn, nullptr);
        g_source_attach(idle, context);
        // The context holds its own reference once the source is attached.
        g_source_unref(idle);
        g_main_loop_run(loop);
        // The calls left nothing behind in the caller's context.
        pending_after = g_main_context_pending(context);
        g_main_loop_unref(loop);
        // The pop must come on the thread that pushed, and before the last reference to the
        // context is given up.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    thread.join();
}

TEST_F(Load, CallsFromAThreadWithItsOwnLoopOrNoneWorkAndLeaveNothing)
{
    for (bool with_loop : {true, false}) {
        const char *mode = with_loop ? "own main loop" : "no main loop";
        constexpr int kCalls = 200;
        Failures warm_up, failures;
        bool pending = false, any_pending = false;
        // 40 calls go through the eight rows five times, so each outcome has occurred before
        // growth is measured.
        calls_in_thread(with_loop, 40, warm_up, pending);
        // Counted in the callback, so the expected number of calls follows the runs actually made.
        int runs = 0;
        size_t grown = testbus::least_heap_growth(3, [&] {
            calls_in_thread(with_loop, kCalls, failures, pending);
            // Each run with a loop overwrites pending, so one bad run is remembered here.
            any_pending = any_pending || pending;
            runs++;
        });

        EXPECT_EQ(failures.calls.load(), runs * kCalls) << mode;
        for (const std::string &f : failures.seen)
            ADD_FAILURE() << mode << ": " << f;
        EXPECT_FALSE(any_pending) << mode;
        printf("%s: %d calls, heap grew %zu bytes\n", mode, kCalls, grown);
        if (testbus::heap_is_measurable()) {
            // The limit is 64 * 200 = 12800 bytes for one run, held against the least growth
            // measured, so a single noisy run does not fail the test.
            EXPECT_LT(grown, 64u * kCalls) << mode << ": " << grown << " bytes";
        }
    }
}

} // namespace
