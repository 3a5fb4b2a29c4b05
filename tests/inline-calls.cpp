// SPDX-License-Identifier: LGPL-2.1-or-later
#include "inline-calls.h"

#include "stand-in-interface.h"

#include <virtual-input.h>

#include <cstring>

namespace reference {

namespace {

// The last component is kPort written out; the two must change together.
constexpr char kPortPath[] = "/com/tolm/VirtualInput/Port/1";

gboolean take_port_reply(GVariant *reply)
{
    // The type is checked first because g_variant_get() must not be given a format that does not
    // match. The return value tells only whether the reply had the right shape: a reply of
    // (false,) gives TRUE as well.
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
    // Unpacking a "v" hands over a new reference, which the autoptr releases on return.
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
}

} // namespace

// The arguments come from a function, not a stored value, because the call consumes the floating
// variant; each call needs a fresh one. A null variant means no arguments.
const Function kFunctions[3] = {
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

const Function *find_function(const char *name)
{
    for (const Function &f : kFunctions)
        if (strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

gboolean inline_sequence(const Function &f, GError **error)
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (bus == nullptr)
        return FALSE;
    // GIO may hand out a shared connection that has already closed, so this is settled before a
    // proxy is built on it.
    if (g_dbus_connection_is_closed(bus)) {
        g_object_unref(bus);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
        return FALSE;
    }
    // While this context is the thread's default, what the proxy schedules lands here and not in a
    // context the caller may be running.
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);

    gboolean ok = FALSE;
    GDBusProxy *proxy = g_dbus_proxy_new_sync(
        bus,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                                     G_DBUS_PROXY_FLAGS_NO_MATCH_RULE),
        nullptr, service::kBusName, f.path, f.interface, nullptr, error);
    if (proxy != nullptr) {
        gchar *owner = g_dbus_proxy_get_name_owner(proxy);
        if (owner != nullptr) {
            // This goes to the owner's unique name, and its error is dropped: a failed GetAll
            // costs a round trip but does not decide the outcome.
            GVariant *properties = g_dbus_connection_call_sync(
                bus, owner, f.path, service::kPropertiesInterface, "GetAll",
                g_variant_new("(s)", f.interface), G_VARIANT_TYPE("(a{sv})"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (properties != nullptr)
                g_variant_unref(properties);
            g_free(owner);
        }
        GVariant *reply = g_dbus_proxy_call_sync(proxy, f.method, f.args(), G_DBUS_CALL_FLAGS_NONE,
                                                 -1, nullptr, error);
        // Without a reply, error is already set and ok stays FALSE.
        if (reply != nullptr) {
            ok = f.take_reply(reply);
            g_variant_unref(reply);
        }
        g_object_unref(proxy);
    }

    // Sources still queued by the proxy and its calls are dispatched without blocking until none
    // is ready. This comes after the proxy's release and before the pop, which must happen on the
    // thread that pushed.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    return ok;
}

gboolean connection_call(GDBusConnection *bus, const Function &f, GError **error)
{
    // No reply type is given to GIO, so the shape is judged by take_reply() alone. The call goes
    // to the well-known name, so the bus can start the service for it.
    GVariant *reply =
        g_dbus_connection_call_sync(bus, service::kBusName, f.path, f.interface, f.method, f.args(),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (reply == nullptr)
        return FALSE;
    gboolean ok = f.take_reply(reply);
    g_variant_unref(reply);
    return ok;
}

} // namespace reference
