/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the library's calls are measured against: each function's GIO
// sequence written out inline (the shared connection, a fresh proxy that
// subscribes to nothing, its properties asked for, one call, a drained
// private context) and the single round trip underneath it. The benchmarks time
// them; the cost test counts their bus messages and instructions.
#pragma once

#include <gio/gio.h>

namespace reference {

// The port every port call goes to; it exists in the stand-in by default.
constexpr gint kPort = 1;

struct Function {
    const char *name; // activate, deactivate, number_of_ports
    const char *path;
    const char *interface;
    const char *method;
    GVariant *(*args)();
    gboolean (*take_reply)(GVariant *reply);
    // The library's function, on kPort for the port functions.
    gboolean (*library)(GError **error);
};

extern const Function kFunctions[3];

// The name's entry in kFunctions, or nullptr.
const Function *find_function(const char *name);

// The design's sequence for one call, written out with GIO alone.
gboolean inline_sequence(const Function &f, GError **error);

// One round trip on a connection that is already there.
gboolean connection_call(GDBusConnection *bus, const Function &f, GError **error);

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

} // namespace reference
