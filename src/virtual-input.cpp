// SPDX-License-Identifier: LGPL-2.1-or-later
// libvirtualinput: each exported function is one synchronous D-Bus call to
// the virtual input service on the system bus.

#include "virtual-input.h"

#include <gio/gio.h>

// C linkage comes from the header; only these names leave the library.
#define VIRTUAL_INPUT_EXPORT __attribute__((visibility("default")))

namespace {

// The service's names, paths and members, as it publishes them.
constexpr char kBusName[] = "com.tolm.VirtualInput";
constexpr char kRootPath[] = "/com/tolm/VirtualInput";
constexpr char kRootInterface[] = "com.tolm.VirtualInput";
constexpr char kMaxPortsProperty[] = "MaxPorts";
constexpr char kPortPathPrefix[] = "/com/tolm/VirtualInput/Port";
constexpr char kPortInterface[] = "com.tolm.VirtualInput.Port";
constexpr char kActivateMethod[] = "Activate";
constexpr char kDeactivateMethod[] = "Deactivate";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kGetMethod[] = "Get";
constexpr char kGetAllMethod[] = "GetAll";

constexpr char kPortReplyType[] = "(b)";
constexpr char kGetReplyType[] = "(v)";
constexpr char kMaxPortsType[] = "u";

// A proxy subscribes to signals in the thread-default main context, and GIO
// queues the clean-up of those subscriptions there when the proxy goes. A
// caller that never runs its context would keep that memory forever, so each
// call runs in a private context that is drained before it is dropped. The
// caller's own context is never touched.
template <typename Call> gboolean run_in_private_context(Call &&call) noexcept
{
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);

    gboolean ok = call();

    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return ok;
}

// The shared system-bus connection, made if nobody holds it. It is taken
// before the private context is pushed: GIO delivers a connection's "closed"
// notification (and exit-on-close) in the context that was thread-default
// when it was made, and another thread of the application may take the
// connection while this call holds it. Made in the private context, which
// nobody runs once the call has returned, a closed connection would never
// be let go of, and every later call would fail on it.
GDBusConnection *take_system_bus(GError **error) noexcept
{
    GError *local_error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &local_error);
    if (bus == nullptr) {
        g_propagate_error(error, local_error);
        return nullptr;
    }
    // An application that holds the shared connection after the bus went
    // keeps it closed: fail at once, in GIO's words for it, rather than in
    // the proxy's set-up.
    if (g_dbus_connection_is_closed(bus)) {
        g_object_unref(bus);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
        return nullptr;
    }
    return bus;
}

// The proxy subscribes to nothing that the bus must be told of. A signal
// subscription sends AddMatch (and, for a well-known name, GetNameOwner) from
// the calling thread, and GIO logs a critical when the connection has closed
// since the check above: the bus went, or the application closed it. The
// library reads no signal and no cached property, and a proxy that loads its
// properties subscribes to their changes, so load_properties() asks for them.
constexpr GDBusProxyFlags kProxyFlags = static_cast<GDBusProxyFlags>(
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
    G_DBUS_PROXY_FLAGS_NO_MATCH_RULE);

// GetAll from the name's owner, as a proxy that loads its properties asks as
// it sets up, its answer and any error dropped. The library reads no
// property; the call keeps what callers meet as the proxy sets up: a service
// that hangs costs this wait before the call's, and one that exits when
// asked for its properties fails the call after it.
void load_properties(GDBusProxy *proxy) noexcept
{
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(proxy);
    if (owner == nullptr)
        return;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), owner, g_dbus_proxy_get_object_path(proxy),
        kPropertiesInterface, kGetAllMethod,
        g_variant_new("(s)", g_dbus_proxy_get_interface_name(proxy)), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// The one place where the library reaches the service. On failure the
// caller's proxy stays NULL and the error, if any, moves to @error.
gboolean create_service_proxy(GDBusConnection *bus, GDBusProxy **proxy_out,
                              const gchar *interface_name, const gchar *object_path,
                              GError **error) noexcept
{
    GError *local_error = nullptr;
    GDBusProxy *proxy = g_dbus_proxy_new_sync(bus, kProxyFlags, nullptr, kBusName, object_path,
                                              interface_name, nullptr, &local_error);
    if (local_error != nullptr) {
        g_clear_object(&proxy);
        g_propagate_error(error, local_error);
        return FALSE;
    }
    if (proxy == nullptr) {
        // GIO refuses malformed arguments without an error; never report
        // a failure without saying why.
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                    "Could not create a proxy for interface '%s' on object '%s'", interface_name,
                    object_path);
        return FALSE;
    }
    load_properties(proxy);
    *proxy_out = proxy;
    return TRUE;
}

gboolean check_reply_type(GVariant *reply, const gchar *method, const gchar *expected,
                          GError **error) noexcept
{
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE(expected)))
        return TRUE;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Method '%s' returned type '%s', but expected '%s'", method,
                g_variant_get_type_string(reply), expected);
    return FALSE;
}

gboolean call_port_method(gint port, const gchar *method, gboolean *result, GError **error) noexcept
{
    g_autofree gchar *path = g_strdup_printf("%s/%d", kPortPathPrefix, port);

    // A negative number gives a path that GIO would refuse with a critical
    // warning and no error; refuse it here instead, without calling GIO.
    if (!g_variant_is_object_path(path)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "Port %d has no valid object path: '%s' is not a valid D-Bus object path", port,
                    path);
        return FALSE;
    }

    g_autoptr(GDBusConnection) bus = take_system_bus(error);
    if (bus == nullptr)
        return FALSE;
    return run_in_private_context([&]() noexcept -> gboolean {
        g_autoptr(GDBusProxy) proxy = nullptr;
        if (!create_service_proxy(bus, &proxy, kPortInterface, path, error))
            return FALSE;

        g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
            proxy, method, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        if (reply == nullptr || !check_reply_type(reply, method, kPortReplyType, error))
            return FALSE;

        g_variant_get(reply, kPortReplyType, result);
        return TRUE;
    });
}

} // namespace

VIRTUAL_INPUT_EXPORT gboolean virtual_input_port_activate(gint port, gboolean *result,
                                                          GError **error) noexcept
{
    return call_port_method(port, kActivateMethod, result, error);
}

VIRTUAL_INPUT_EXPORT gboolean virtual_input_port_deactivate(gint port, gboolean *result,
                                                            GError **error) noexcept
{
    return call_port_method(port, kDeactivateMethod, result, error);
}

VIRTUAL_INPUT_EXPORT gboolean virtual_input_number_of_ports(guint *n_ports, GError **error) noexcept
{
    g_autoptr(GDBusConnection) bus = take_system_bus(error);
    if (bus == nullptr)
        return FALSE;
    return run_in_private_context([&]() noexcept -> gboolean {
        g_autoptr(GDBusProxy) proxy = nullptr;
        if (!create_service_proxy(bus, &proxy, kPropertiesInterface, kRootPath, error))
            return FALSE;

        g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
            proxy, kGetMethod, g_variant_new("(ss)", kRootInterface, kMaxPortsProperty),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        if (reply == nullptr || !check_reply_type(reply, kGetMethod, kGetReplyType, error))
            return FALSE;

        g_autoptr(GVariant) value = nullptr;
        g_variant_get(reply, kGetReplyType, &value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE(kMaxPortsType))) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "Property '%s' of interface '%s' has type '%s', but expected '%s'",
                        kMaxPortsProperty, kRootInterface, g_variant_get_type_string(value),
                        kMaxPortsType);
            return FALSE;
        }

        g_variant_get(value, kMaxPortsType, n_ports);
        return TRUE;
    });
}
