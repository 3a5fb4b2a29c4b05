// SPDX-License-Identifier: LGPL-2.1-or-later
// Benchmarks of libvirtualinput against the stand-in service on a private bus.
//
// Every call is measured next to the GIO sequence it is meant to be (a fresh
// proxy, one call, a drained private context), next to the single round trip
// underneath it, and next to the shell-out a script would use. The same
// binary counts the bus messages per call, with a monitor on the bus, and
// the heap left behind per call. scripts/bench.sh runs it and writes the
// report; --smoke runs everything once, for CI.

#include "stand-in-interface.h"
#include "test-bus.h"

#include <virtual-input.h>

#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// The port every port call goes to; it exists in the stand-in by default.
constexpr gint kPort = 1;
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

// The system-bus connection as an application would hold it, or nothing.
class HeldBus {
public:
    explicit HeldBus(bool hold)
    {
        if (hold)
            bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    }
    ~HeldBus() { g_clear_object(&bus_); }
    HeldBus(const HeldBus &) = delete;
    HeldBus &operator=(const HeldBus &) = delete;
    GDBusConnection *get() const { return bus_; }

private:
    GDBusConnection *bus_ = nullptr;
};

// --- What is measured -------------------------------------------------------

gboolean take_port_reply(GVariant *reply)
{
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)")))
        return FALSE;
    gboolean answer = FALSE;
    g_variant_get(reply, "(b)", &answer);
    return TRUE;
}

gboolean take_get_reply(GVariant *reply)
{
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
        return FALSE;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
}

struct Function {
    const char *name;
    const char *path;
    const char *interface;
    const char *method;
    GVariant *(*args)();
    gboolean (*take_reply)(GVariant *reply);
    gboolean (*library)(GError **error);
};

const Function kFunctions[] = {
    {"activate", kPortPath, service::kPortInterface, service::kActivate,
     [] { return (GVariant *)nullptr; }, take_port_reply,
     [](GError **error) {
         gboolean result = FALSE;
         return virtual_input_port_activate(kPort, &result, error);
     }},
    {"deactivate", kPortPath, service::kPortInterface, service::kDeactivate,
     [] { return (GVariant *)nullptr; }, take_port_reply,
     [](GError **error) {
         gboolean result = FALSE;
         return virtual_input_port_deactivate(kPort, &result, error);
     }},
    {"number_of_ports", service::kRootPath, service::kPropertiesInterface, "Get",
     [] { return g_variant_new("(ss)", service::kRootInterface, service::kMaxPortsProperty); },
     take_get_reply,
     [](GError **error) {
         guint n_ports = 0;
         return virtual_input_number_of_ports(&n_ports, error);
     }},
};

// The design's sequence for one call, written out with GIO alone.
gboolean inline_sequence(const Function &f, GError **error)
{
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);

    gboolean ok = FALSE;
    GDBusProxy *proxy =
        g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                      service::kBusName, f.path, f.interface, nullptr, error);
    if (proxy != nullptr) {
        GVariant *reply = g_dbus_proxy_call_sync(proxy, f.method, f.args(), G_DBUS_CALL_FLAGS_NONE,
                                                 -1, nullptr, error);
        if (reply != nullptr) {
            ok = f.take_reply(reply);
            g_variant_unref(reply);
        }
        g_object_unref(proxy);
    }

    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return ok;
}

// The floor: one round trip on a connection that is already there.
gboolean connection_call(GDBusConnection *bus, const Function &f, GError **error)
{
    GVariant *reply =
        g_dbus_connection_call_sync(bus, service::kBusName, f.path, f.interface, f.method, f.args(),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return FALSE;
    gboolean ok = f.take_reply(reply);
    g_variant_unref(reply);
    return ok;
}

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
    run_timed(state, true, [&](GError **error) { return connection_call(held.get(), f, error); });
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
            ok = library_turn ? f.library(&error) : inline_sequence(f, &error);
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

// A monitor on the bus that counts every message between two markers. The
// markers are signals from a connection of their own, so that the bus's own
// order says which messages fall between them.
class BusMonitor {
public:
    bool start()
    {
        auto flags =
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        const char *address = testbus::address().c_str();
        marker_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
        monitor_ =
            g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
        if (marker_ == nullptr || monitor_ == nullptr)
            return false;
        self_ = g_dbus_connection_get_unique_name(monitor_);
        marker_name_ = g_dbus_connection_get_unique_name(marker_);
        filter_ = g_dbus_connection_add_filter(monitor_, on_message, this, nullptr);
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
            g_variant_new("(@asu)", g_variant_new_strv(nullptr, 0), 0u), G_VARIANT_TYPE("()"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        return reply != nullptr;
    }

    ~BusMonitor()
    {
        // Closing waits for the worker, so the filter is not running after it.
        if (monitor_ != nullptr) {
            g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
            if (filter_ != 0)
                g_dbus_connection_remove_filter(monitor_, filter_);
            g_object_unref(monitor_);
        }
        if (marker_ != nullptr) {
            g_dbus_connection_close_sync(marker_, nullptr, nullptr);
            g_object_unref(marker_);
        }
    }

    // Sends a marker and waits until the monitor has seen it: the first
    // starts the count, the second ends it.
    bool mark()
    {
        guint32 seq = ++sent_;
        if (!g_dbus_connection_emit_signal(marker_, nullptr, "/com/tolm/VirtualInputBench",
                                           kMarkerInterface, "Marker", g_variant_new("(u)", seq),
                                           nullptr))
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        return seen_cond_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_ >= seq; });
    }

    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    static constexpr const char *kMarkerInterface = "com.tolm.VirtualInputBench";

    static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                    gpointer data)
    {
        if (incoming)
            static_cast<BusMonitor *>(data)->seen(message);
        // Only replies and signals sent to the monitor itself go on to GDBus;
        // it would answer a monitored method call, and a monitor must not send.
        const char *destination = g_dbus_message_get_destination(message);
        if (!incoming ||
            (g_strcmp0(destination, static_cast<BusMonitor *>(data)->self_) == 0 &&
             g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL))
            return message;
        g_object_unref(message);
        return nullptr;
    }

    void seen(GDBusMessage *message)
    {
        const char *sender = g_dbus_message_get_sender(message);
        const char *destination = g_dbus_message_get_destination(message);
        const char *member = g_dbus_message_get_member(message);
        std::lock_guard<std::mutex> lock(mutex_);
        if (g_strcmp0(sender, marker_name_) == 0) {
            if (g_strcmp0(g_dbus_message_get_interface(message), kMarkerInterface) == 0) {
                guint32 seq = 0;
                g_variant_get(g_dbus_message_get_body(message), "(u)", &seq);
                counting_ = seq == 1;
                seen_ = seq;
                seen_cond_.notify_all();
            }
            return;
        }
        if (!counting_ || g_strcmp0(destination, self_) == 0 ||
            g_strcmp0(destination, marker_name_) == 0)
            return;

        std::string kind;
        switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            calls_[{sender ? sender : "", g_dbus_message_get_serial(message)}] = member;
            kind = std::string("call ") + member;
            break;
        case G_DBUS_MESSAGE_TYPE_SIGNAL:
            kind = std::string("signal ") + member;
            break;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
        case G_DBUS_MESSAGE_TYPE_ERROR: {
            auto it = calls_.find(
                {destination ? destination : "", g_dbus_message_get_reply_serial(message)});
            kind = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR ? "error "
                                                                                         : "reply ";
            kind += it != calls_.end() ? it->second : "(unknown call)";
            break;
        }
        default:
            kind = "other";
        }
        counts_[kind]++;
    }

    GDBusConnection *monitor_ = nullptr;
    GDBusConnection *marker_ = nullptr;
    const char *self_ = nullptr;
    const char *marker_name_ = nullptr;
    guint filter_ = 0;
    guint32 sent_ = 0;

    std::mutex mutex_;
    std::condition_variable seen_cond_;
    guint32 seen_ = 0;
    bool counting_ = false;
    std::map<std::pair<std::string, guint32>, std::string> calls_;
    std::map<std::string, int> counts_;
};

// Stragglers of a call (the RemoveMatch calls GIO sends when a proxy goes,
// and a dropped connection's goodbye) reach the bus after the call returns;
// give them time to land on the right side of a marker.
void settle()
{
    g_usleep(100 * 1000);
}

void run_messages(benchmark::State &state, bool hold, const Call &call)
{
    const int calls = smoke ? 2 : 200;
    HeldBus held(hold);
    for (auto _ : state) {
        GError *error = nullptr;
        if (!call(&error)) {
            fail(state, error, "warm-up call failed");
            break;
        }
        BusMonitor monitor;
        if (!monitor.start()) {
            fail(state, nullptr, "could not become a monitor");
            break;
        }
        settle();
        if (!monitor.mark()) {
            fail(state, nullptr, "the first marker did not arrive");
            break;
        }
        bool ok = true;
        for (int i = 0; i < calls && ok; i++)
            ok = call(&error);
        if (!ok) {
            fail(state, error, "call failed");
            break;
        }
        settle();
        if (!monitor.mark()) {
            fail(state, nullptr, "the second marker did not arrive");
            break;
        }
        int total = 0;
        for (const auto &entry : monitor.counts()) {
            state.counters["msg " + entry.first] = static_cast<double>(entry.second) / calls;
            total += entry.second;
        }
        state.counters["messages_per_call"] = static_cast<double>(total) / calls;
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
                run_timed(s, hold, [&f](GError **e) { return inline_sequence(f, e); });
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
        run_messages(s, true, [&](GError **e) { return connection_call(held.get(), activate, e); });
    }));
    for (const Function &f : kFunctions) {
        for (bool hold : {true, false}) {
            std::string suffix = std::string(f.name) + "/" + held_name(hold);
            once(RegisterBenchmark(("messages/inline/" + suffix).c_str(), [&f, hold](State &s) {
                run_messages(s, hold, [&f](GError **e) { return inline_sequence(f, e); });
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
