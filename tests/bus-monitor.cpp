// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus-monitor.h"

#include "test-bus.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace monitor {

namespace {

// Counts every message between two markers. The markers are signals from a
// connection of their own, so that the bus's own order says which messages
// fall between them.
class BusMonitor {
public:
    // Returns false at the first step that fails and leaves whatever was already opened to the
    // destructor, which copes with a half-finished start.
    bool start()
    {
        // MESSAGE_BUS_CONNECTION makes GDBus say Hello, so each connection has a unique name to be
        // recognised by. Both are private connections rather than the shared one, since becoming a
        // monitor changes a connection for good.
        auto flags =
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        const char *address = testbus::address().c_str();
        marker_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
        monitor_ =
            g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr);
        if (marker_ == nullptr || monitor_ == nullptr)
            return false;
        // Both names are borrowed from their connections and stay valid only until those are
        // unreferenced.
        self_ = g_dbus_connection_get_unique_name(monitor_);
        marker_name_ = g_dbus_connection_get_unique_name(marker_);
        // Installed before BecomeMonitor, so that no monitored message can arrive ahead of the
        // filter. It runs on GDBus's worker thread, not on the caller's.
        filter_ = g_dbus_connection_add_filter(monitor_, on_message, this, nullptr);
        // An empty array of match rules asks for all traffic. Once this succeeds the connection
        // may no longer send, hence the separate marker connection.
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
            // Still zero when start() gave up before adding the filter.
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
        // Numbers run from 1. seen() starts counting at 1 and stops at any other number, so one
        // monitor measures a single interval.
        guint32 seq = ++sent_;
        if (!g_dbus_connection_emit_signal(marker_, nullptr, "/com/tolm/VirtualInputMonitor",
                                           kMarkerInterface, "Marker", g_variant_new("(u)", seq),
                                           nullptr))
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so a marker that arrived ahead of the lock is
        // not missed. Gives false after ten seconds.
        return seen_cond_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_ >= seq; });
    }

    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    static constexpr const char *kMarkerInterface = "com.tolm.VirtualInputMonitor";

    // The filter owns the message: it either returns it to pass it on or drops the reference and
    // returns null to swallow it.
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

    // Runs on the worker thread, so the state shared with mark() and counts() is touched only
    // under the mutex.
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
                // Set together with seen_ under the lock, so when mark() returns, counting has
                // already been switched.
                counting_ = seq == 1;
                seen_ = seq;
                seen_cond_.notify_all();
            }
            return;
        }
        // Leaves out what the bus sends to the two connections used for measuring, such as their
        // own replies.
        if (!counting_ || g_strcmp0(destination, self_) == 0 ||
            g_strcmp0(destination, marker_name_) == 0)
            return;

        std::string kind;
        switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            // Serials are unique only per connection, so the key pairs the serial with the
            // caller's name.
            calls_[{sender ? sender : "", g_dbus_message_get_serial(message)}] = member;
            kind = std::string("call ") + member;
            break;
        case G_DBUS_MESSAGE_TYPE_SIGNAL:
            kind = std::string("signal ") + member;
            break;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
        case G_DBUS_MESSAGE_TYPE_ERROR: {
            // A reply carries no member name, so it is looked up by its addressee and reply
            // serial: if :1.7 sent Ping as serial 3, the answer to :1.7 for serial 3 becomes
            // "reply Ping". A call sent before the first marker is not found.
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

    // Guards the fields below, which the worker thread writes and the calling thread reads.
    std::mutex mutex_;
    std::condition_variable seen_cond_;
    guint32 seen_ = 0;
    bool counting_ = false;
    std::map<std::pair<std::string, guint32>, std::string> calls_;
    std::map<std::string, int> counts_;
};

// Stragglers of a call (a dropped connection's goodbye) reach the bus after
// the call returns; give them time to land on the right side of a marker.
void settle()
{
    g_usleep(100 * 1000);
}

// Takes ownership of error, which may be null, and appends its message to the given text.
Count failed(Count count, std::string what, GError *error)
{
    count.ok = false;
    count.failure = std::move(what);
    if (error != nullptr) {
        count.failure += std::string(": ") + error->message;
        g_error_free(error);
    }
    return count;
}

} // namespace

int Count::total() const
{
    int n = 0;
    for (const auto &entry : kinds)
        n += entry.second;
    return n;
}

// Keeps the kinds that do not come from connections coming and going.
std::map<std::string, int> Count::fixed_kinds() const
{
    std::map<std::string, int> fixed;
    for (const auto &entry : kinds)
        if (!is_connection_churn(entry.first))
            fixed.insert(entry);
    return fixed;
}

int Count::fixed() const
{
    int n = 0;
    for (const auto &entry : fixed_kinds())
        n += entry.second;
    return n;
}

// Compares the whole text after the first space, so "call Hello" and "reply Hello" both match but
// "call HelloAgain" does not. A kind without a space, such as "other", never matches.
bool is_connection_churn(const std::string &kind)
{
    for (const char *member : {"Hello", "NameAcquired", "NameLost", "NameOwnerChanged"}) {
        auto space = kind.find(' ');
        if (space != std::string::npos && kind.compare(space + 1, std::string::npos, member) == 0)
            return true;
    }
    return false;
}

// The result holds totals over all the calls, not an average. On failure kinds stays empty and
// failure says which step went wrong.
Count count_messages(const Call &call, int calls)
{
    Count count;
    count.calls = calls;
    GError *error = nullptr;
    // Made before the monitor exists, so that one-time setup traffic stays out of the count.
    if (!call(&error))
        return failed(count, "the warm-up call failed", error);
    BusMonitor monitor;
    if (!monitor.start())
        return failed(count, "could not become a monitor", nullptr);
    // Lets the tail of the warm-up call pass before counting starts.
    settle();
    if (!monitor.mark())
        return failed(count, "the first marker did not arrive", nullptr);
    for (int i = 0; i < calls; i++)
        if (!call(&error))
            return failed(count, "a call failed", error);
    // Here the wait does the opposite: late messages of the last call must still fall inside the
    // count.
    settle();
    if (!monitor.mark())
        return failed(count, "the second marker did not arrive", nullptr);
    count.kinds = monitor.counts();
    count.ok = true;
    return count;
}

} // namespace monitor
