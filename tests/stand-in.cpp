// SPDX-License-Identifier: LGPL-2.1-or-later
// Stand-in for the virtual input service, for tests and the demo. It owns
// com.tolm.VirtualInput on the bus given by DBUS_STARTER_ADDRESS (when the
// bus starts it), or else on the system bus (DBUS_SYSTEM_BUS_ADDRESS or its
// standard socket), and answers the way the control interface in
// stand-in-interface.h tells it to.
//
// Every method call is taken off the connection by a filter and handled on
// the main thread, so that the stand-in, not GDBus, decides every reply,
// including replies of the wrong type and to the standard interfaces.

#include "stand-in-interface.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct PortBehaviour {
    gboolean answer = TRUE;
    std::optional<std::pair<std::string, std::string>> error; // name, message
    GVariant *reply = nullptr; // whole reply tuple, owned
    guint delay_ms = 0;
    bool exit = false;
};

struct Call {
    std::string path, interface, member, signature, args;
};

struct State {
    GVariant *max_ports = nullptr; // boxed value of MaxPorts, owned; NULL: absent
    GVariant *get_reply = nullptr; // whole reply to "Get", owned
    std::map<gint, PortBehaviour> ports;
    std::vector<Call> calls;
    bool silent = false; // answer nothing but the control interface
};

// How the stand-in was started; see control:: in stand-in-interface.h.
enum class Start { Normal, NeverOwn, ExitAfterName, ExitOnGetAll };
Start start = Start::Normal;

GDBusConnection *bus;
GMainLoop *loop;
State state;
// MaxPorts after a reset (--max-ports).
guint default_max_ports = service::kDefaultMaxPorts;
// --call-log: every call received and every answer, appended before it is
// sent, so that the record outlives this instance however it ends.
int call_log = -1;

void clear_variant(GVariant **v)
{
    g_clear_pointer(v, g_variant_unref);
}

void clear_state()
{
    clear_variant(&state.max_ports);
    clear_variant(&state.get_reply);
    for (auto &entry : state.ports)
        clear_variant(&entry.second.reply);
    state.ports.clear();
    state.calls.clear();
    state.silent = false;
}

void reset()
{
    clear_state();
    state.max_ports = g_variant_ref_sink(g_variant_new_uint32(default_max_ports));
}

// One line per event, in one write, so that the lines of several instances
// never mix; the control interface's calls are not the service's.
void log_call(GDBusMessage *call, GDBusMessage *reply)
{
    if (call_log < 0 || g_strcmp0(g_dbus_message_get_path(call), control::kPath) == 0)
        return;
    g_autofree char *answer = nullptr;
    if (reply == nullptr)
        answer = g_strdup("");
    else if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR)
        answer = g_strdup_printf(" error %s", g_dbus_message_get_error_name(reply));
    else if (GVariant *body = g_dbus_message_get_body(reply)) {
        g_autofree char *values = g_variant_print(body, FALSE);
        answer = g_strdup_printf(" %s", values);
    } else
        answer = g_strdup(" ()");
    const char *interface = g_dbus_message_get_interface(call);
    g_autofree char *line = g_strdup_printf(
        "%d %s %s %u %s %s %s%s\n", static_cast<int>(getpid()), reply ? "answered" : "received",
        g_dbus_message_get_sender(call) ?: "-", g_dbus_message_get_serial(call),
        g_dbus_message_get_path(call) ?: "-", interface && *interface ? interface : "-",
        g_dbus_message_get_member(call) ?: "-", answer);
    size_t length = strlen(line);
    if (write(call_log, line, length) != static_cast<ssize_t>(length)) {
        // A record that cannot be kept would make the log lie.
        g_printerr("virtual-input-stand-in: cannot write the call log: %s\n", g_strerror(errno));
        _exit(1);
    }
}

void send_reply(GDBusMessage *call, GDBusMessage *reply)
{
    log_call(call, reply);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

// The port a path names, or nothing for a path outside the port namespace.
std::optional<gint> port_of_path(const char *path)
{
    if (!g_str_has_prefix(path, service::kPortPathPrefix))
        return std::nullopt;
    const char *digits = path + strlen(service::kPortPathPrefix);
    if (*digits == '\0' || !g_ascii_isdigit(*digits))
        return std::nullopt;
    gint64 n = 0;
    if (!g_ascii_string_to_signed(digits, 10, 0, G_MAXINT, &n, nullptr))
        return std::nullopt;
    return static_cast<gint>(n);
}

// Ports below MaxPorts exist, and so does every port a test has configured.
PortBehaviour *find_port(gint port)
{
    auto it = state.ports.find(port);
    if (it != state.ports.end())
        return &it->second;
    static PortBehaviour fallback;
    fallback = PortBehaviour{};
    if (state.max_ports != nullptr &&
        g_variant_is_of_type(state.max_ports, G_VARIANT_TYPE_UINT32) &&
        static_cast<guint>(port) < g_variant_get_uint32(state.max_ports))
        return &fallback;
    return nullptr;
}

PortBehaviour &configure_port(gint port)
{
    return state.ports[port];
}

GDBusMessage *error_reply(GDBusMessage *call, const char *name, const char *message)
{
    return g_dbus_message_new_method_error_literal(call, name, message);
}

GDBusMessage *value_reply(GDBusMessage *call, GVariant *body)
{
    GDBusMessage *reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, body);
    return reply;
}

GDBusMessage *unknown_object(GDBusMessage *call)
{
    g_autofree char *text =
        g_strdup_printf("No such object path '%s'", g_dbus_message_get_path(call));
    return error_reply(call, "org.freedesktop.DBus.Error.UnknownObject", text);
}

GDBusMessage *unknown_method(GDBusMessage *call)
{
    g_autofree char *text = g_strdup_printf(
        "No such method '%s' in interface '%s' at object path '%s' (signature '%s')",
        g_dbus_message_get_member(call), g_dbus_message_get_interface(call),
        g_dbus_message_get_path(call), g_dbus_message_get_signature(call));
    return error_reply(call, "org.freedesktop.DBus.Error.UnknownMethod", text);
}

GDBusMessage *invalid_args(GDBusMessage *call, const char *text)
{
    return error_reply(call, "org.freedesktop.DBus.Error.InvalidArgs", text);
}

bool is_call(GDBusMessage *call, const char *interface, const char *member, const char *signature)
{
    return g_strcmp0(g_dbus_message_get_interface(call), interface) == 0 &&
           g_strcmp0(g_dbus_message_get_member(call), member) == 0 &&
           g_strcmp0(g_dbus_message_get_signature(call), signature) == 0;
}

GVariant *root_properties()
{
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    if (state.max_ports != nullptr)
        g_variant_builder_add(&props, "{sv}", service::kMaxPortsProperty, state.max_ports);
    return g_variant_new("(a{sv})", &props);
}

const char kRootXml[] = "<node>"
                        "<interface name='com.tolm.VirtualInput'>"
                        "<property name='MaxPorts' type='u' access='read'/>"
                        "</interface>"
                        "</node>";
const char kPortXml[] = "<node>"
                        "<interface name='com.tolm.VirtualInput.Port'>"
                        "<method name='Activate'><arg type='b' direction='out'/></method>"
                        "<method name='Deactivate'><arg type='b' direction='out'/></method>"
                        "</interface>"
                        "</node>";

GDBusMessage *handle_root(GDBusMessage *call)
{
    GVariant *body = g_dbus_message_get_body(call);
    if (is_call(call, service::kPropertiesInterface, "Get", "ss")) {
        const char *interface = nullptr, *name = nullptr;
        g_variant_get(body, "(&s&s)", &interface, &name);
        if (g_strcmp0(interface, service::kRootInterface) != 0)
            return invalid_args(call, "No such interface");
        if (g_strcmp0(name, service::kMaxPortsProperty) != 0 || state.max_ports == nullptr)
            return invalid_args(call, "No such property");
        if (state.get_reply != nullptr)
            return value_reply(call, state.get_reply);
        return value_reply(call, g_variant_new("(v)", state.max_ports));
    }
    if (is_call(call, service::kPropertiesInterface, "GetAll", "s")) {
        const char *interface = nullptr;
        g_variant_get(body, "(&s)", &interface);
        if (g_strcmp0(interface, service::kRootInterface) != 0)
            return invalid_args(call, "No such interface");
        return value_reply(call, root_properties());
    }
    if (is_call(call, service::kIntrospectableInterface, "Introspect", ""))
        return value_reply(call, g_variant_new("(s)", kRootXml));
    return unknown_method(call);
}

struct Pending {
    GDBusMessage *call, *reply;
    bool exit;
};

gboolean send_pending(gpointer data)
{
    auto *pending = static_cast<Pending *>(data);
    if (pending->exit)
        _exit(0);
    send_reply(pending->call, pending->reply);
    g_object_unref(pending->call);
    g_object_unref(pending->reply);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Answers a port call; returns NULL when the answer is sent later or never.
GDBusMessage *handle_port(GDBusMessage *call, gint port)
{
    PortBehaviour *behaviour = find_port(port);
    if (behaviour == nullptr)
        return unknown_object(call);

    if (is_call(call, service::kPropertiesInterface, "GetAll", "s"))
        return value_reply(call, g_variant_new_parsed("(@a{sv} {},)"));
    if (is_call(call, service::kIntrospectableInterface, "Introspect", ""))
        return value_reply(call, g_variant_new("(s)", kPortXml));
    if (!is_call(call, service::kPortInterface, service::kActivate, "") &&
        !is_call(call, service::kPortInterface, service::kDeactivate, ""))
        return unknown_method(call);

    GDBusMessage *reply;
    if (behaviour->error)
        reply =
            error_reply(call, behaviour->error->first.c_str(), behaviour->error->second.c_str());
    else if (behaviour->reply != nullptr)
        reply = value_reply(call, behaviour->reply);
    else
        reply = value_reply(call, g_variant_new("(b)", behaviour->answer));

    if (behaviour->delay_ms == 0 && !behaviour->exit)
        return reply;
    g_timeout_add(behaviour->delay_ms, send_pending,
                  new Pending{g_object_ref(call), reply, behaviour->exit});
    return nullptr;
}

GVariant *recorded_calls()
{
    GVariantBuilder calls;
    g_variant_builder_init(&calls, G_VARIANT_TYPE("a(sssss)"));
    for (const Call &c : state.calls)
        g_variant_builder_add(&calls, "(sssss)", c.path.c_str(), c.interface.c_str(),
                              c.member.c_str(), c.signature.c_str(), c.args.c_str());
    return g_variant_new("(a(sssss))", &calls);
}

// A reply travels in the control call as its list of values, since D-Bus
// cannot box the empty tuple of a reply without values.
GVariant *tuple_of(GVariant *values)
{
    GVariantBuilder tuple;
    g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
    GVariantIter iter;
    g_variant_iter_init(&iter, values);
    while (GVariant *value = g_variant_iter_next_value(&iter)) {
        GVariant *child = g_variant_get_variant(value);
        g_variant_builder_add_value(&tuple, child);
        g_variant_unref(child);
        g_variant_unref(value);
    }
    return g_variant_ref_sink(g_variant_builder_end(&tuple));
}

GDBusMessage *handle_control(GDBusMessage *call)
{
    GVariant *body = g_dbus_message_get_body(call);
    GDBusMessage *done = value_reply(call, nullptr);
    auto take = [&](GVariant **slot, GVariant *v) {
        clear_variant(slot);
        *slot = v;
    };

    if (is_call(call, control::kInterface, "Reset", "")) {
        reset();
    } else if (is_call(call, control::kInterface, "SetMaxPorts", "v")) {
        GVariant *value = nullptr;
        g_variant_get(body, "(v)", &value);
        take(&state.max_ports, value);
    } else if (is_call(call, control::kInterface, "UnsetMaxPorts", "")) {
        clear_variant(&state.max_ports);
    } else if (is_call(call, control::kInterface, "SetGetReply", "av")) {
        g_autoptr(GVariant) values = g_variant_get_child_value(body, 0);
        take(&state.get_reply, tuple_of(values));
    } else if (is_call(call, control::kInterface, "SetPortAnswer", "ib")) {
        gint port;
        gboolean answer;
        g_variant_get(body, "(ib)", &port, &answer);
        configure_port(port).answer = answer;
    } else if (is_call(call, control::kInterface, "SetPortError", "iss")) {
        gint port;
        const char *name, *message;
        g_variant_get(body, "(i&s&s)", &port, &name, &message);
        if (!g_dbus_is_error_name(name)) {
            g_object_unref(done);
            return invalid_args(call, "Not a D-Bus error name");
        }
        configure_port(port).error = std::make_pair(std::string(name), std::string(message));
    } else if (is_call(call, control::kInterface, "SetPortReply", "iav")) {
        gint port;
        g_variant_get_child(body, 0, "i", &port);
        g_autoptr(GVariant) values = g_variant_get_child_value(body, 1);
        take(&configure_port(port).reply, tuple_of(values));
    } else if (is_call(call, control::kInterface, "SetPortDelay", "iu")) {
        gint port;
        guint ms;
        g_variant_get(body, "(iu)", &port, &ms);
        configure_port(port).delay_ms = ms;
    } else if (is_call(call, control::kInterface, "SetPortExit", "i")) {
        gint port;
        g_variant_get(body, "(i)", &port);
        configure_port(port).exit = true;
    } else if (is_call(call, control::kInterface, "StopAnswering", "")) {
        state.silent = true;
    } else if (is_call(call, control::kInterface, "GetCalls", "")) {
        g_dbus_message_set_body(done, recorded_calls());
    } else if (is_call(call, control::kInterface, "Quit", "")) {
        g_main_loop_quit(loop);
    } else {
        g_object_unref(done);
        return unknown_method(call);
    }
    return done;
}

gboolean handle_call(gpointer data)
{
    g_autoptr(GDBusMessage) call = static_cast<GDBusMessage *>(data);
    const char *path = g_dbus_message_get_path(call);
    GDBusMessage *reply;

    // Without a reply, so that the bus answers the caller for us, and only
    // once it has dropped our unique name.
    if (start == Start::ExitOnGetAll && is_call(call, service::kPropertiesInterface, "GetAll", "s"))
        _exit(0);

    if (g_strcmp0(path, control::kPath) == 0) {
        reply = handle_control(call);
    } else {
        log_call(call, nullptr);
        GVariant *body = g_dbus_message_get_body(call);
        g_autofree char *args = body ? g_variant_print(body, FALSE) : g_strdup("()");
        state.calls.push_back(Call{path, g_dbus_message_get_interface(call) ?: "",
                                   g_dbus_message_get_member(call) ?: "",
                                   g_dbus_message_get_signature(call), args});
        std::optional<gint> port = port_of_path(path);
        if (state.silent)
            reply = nullptr; // as a hung service: the caller waits out its time-out
        else if (is_call(call, service::kPeerInterface, "Ping", ""))
            reply = value_reply(call, nullptr);
        else if (g_strcmp0(path, service::kRootPath) == 0)
            reply = handle_root(call);
        else if (port)
            reply = handle_port(call, *port);
        else
            reply = unknown_object(call);
    }

    if (reply == nullptr)
        return G_SOURCE_REMOVE;
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
        g_object_unref(reply);
        return G_SOURCE_REMOVE;
    }
    send_reply(call, reply);
    g_object_unref(reply);
    return G_SOURCE_REMOVE;
}

// Runs in GDBus's worker thread: hand every method call to the main thread.
GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    g_main_context_invoke(nullptr, handle_call, message);
    return nullptr;
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer)
{
    g_main_loop_quit(loop);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (g_strcmp0(arg, control::kNeverOwnArgument) == 0)
            start = Start::NeverOwn;
        else if (g_strcmp0(arg, control::kExitAfterNameArgument) == 0)
            start = Start::ExitAfterName;
        else if (g_strcmp0(arg, control::kExitOnGetAllArgument) == 0)
            start = Start::ExitOnGetAll;
        else if (g_str_has_prefix(arg, control::kMaxPortsArgument)) {
            guint64 n = 0;
            if (!g_ascii_string_to_unsigned(arg + strlen(control::kMaxPortsArgument), 10, 0,
                                            G_MAXUINT32, &n, nullptr)) {
                g_printerr("virtual-input-stand-in: not a port count: '%s'\n", arg);
                return 2;
            }
            default_max_ports = static_cast<guint>(n);
        } else if (g_str_has_prefix(arg, control::kCallLogArgument) &&
                   arg[strlen(control::kCallLogArgument)] != '\0') {
            const char *file = arg + strlen(control::kCallLogArgument);
            call_log = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (call_log < 0) {
                g_printerr("virtual-input-stand-in: cannot open %s: %s\n", file, g_strerror(errno));
                return 1;
            }
        } else {
            g_printerr("virtual-input-stand-in: unknown argument '%s'\n", arg);
            return 2;
        }
    }

    // systemd starts it with neither variable set: then the system bus's
    // own address.
    g_autofree char *system_address = nullptr;
    const char *address = g_getenv("DBUS_STARTER_ADDRESS");
    if (address == nullptr)
        address = system_address =
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) {
        g_printerr("virtual-input-stand-in: no bus address\n");
        return 1;
    }

    reset();
    loop = g_main_loop_new(nullptr, FALSE);

    g_autoptr(GError) error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_printerr("virtual-input-stand-in: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(on_closed), nullptr);

    // A service that starts but never takes its name, for the bus's
    // activation to wait on; it goes when the bus does.
    if (start == Start::NeverOwn) {
        g_main_loop_run(loop);
        return 0;
    }

    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", service::kBusName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (owned != nullptr)
        g_variant_get(owned, "(u)", &result);
    if (result != 1 /* PRIMARY_OWNER */) {
        g_printerr("virtual-input-stand-in: could not own %s%s%s\n", service::kBusName,
                   error ? ": " : "", error ? error->message : "");
        return 1;
    }
    // As a service that crashes at start-up, just after it took its name.
    if (start == Start::ExitAfterName)
        _exit(0);

    g_main_loop_run(loop);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // The settings go before the static destructors do, so that a leak
    // checker run on the stand-in reports only real leaks.
    clear_state();
    return 0;
}
