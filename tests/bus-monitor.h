/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Bus messages per call, counted on the test bus by a monitor connection
// (org.freedesktop.DBus.Monitoring.BecomeMonitor): every method call, reply,
// error and signal the bus routed, whoever sent it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>

namespace monitor {

using Call = std::function<gboolean(GError **)>;

struct Count {
    bool ok = false;
    std::string failure; // what went wrong when !ok
    int calls = 0;
    // "call Activate", "reply Activate", "error GetAll", "signal NameLost", ...
    std::map<std::string, int> kinds;

    int total() const;
    // Leaves out what a call's connection set-up and tear-down race against
    // (see is_connection_churn).
    int fixed() const;
    std::map<std::string, int> fixed_kinds() const;
};

// Messages that belong to a system-bus connection that nobody holds: GIO
// connects for the call ("Hello", "NameAcquired", "NameOwnerChanged") and
// drops the connection a moment after it, in its worker thread ("NameLost",
// "NameOwnerChanged"), so that the next call sometimes finds it still there.
// Their number per call is a race inside GIO.
bool is_connection_churn(const std::string &kind);

// Makes one warm-up call, then counts the messages of @calls more calls.
Count count_messages(const Call &call, int calls);

} // namespace monitor
