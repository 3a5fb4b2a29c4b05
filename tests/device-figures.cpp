// SPDX-License-Identifier: LGPL-2.1-or-later
// What a call costs on the device's own system bus, as ratios taken in one
// run (absolute times under emulation say nothing): the library against
// the inline GIO sequence, call by call in pairs, and against the floor of
// one round trip on a held connection; bus messages per call; heap left
// per call with no main loop. Prints Markdown tables; it checks nothing.
//
// Usage: device-figures times [PAIRS]   as any user
//        device-figures heap
//        device-figures messages        as root: it becomes a bus monitor
// on the system bus, with com.tolm.VirtualInput activatable there.
#include "bus-monitor.h"
#include "inline-calls.h"
#include "test-bus.h"

#include <virtual-input.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

} // namespace

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    // The device's own bus: nothing is started, the service is activated.
    if (!testbus::use_system_bus()) {
        fprintf(stderr, "device-figures: no system bus address\n");
        return 1;
    }
    bool ok;
    if (strcmp(what, "times") == 0)
        ok = times(argc > 2 ? atoi(argv[2]) : 100);
    else if (strcmp(what, "heap") == 0)
        ok = heap();
    else if (strcmp(what, "messages") == 0)
        ok = messages();
    else {
        fprintf(stderr, "usage: device-figures times [PAIRS] | heap | messages\n");
        return 2;
    }
    return ok ? 0 : 1;
}
