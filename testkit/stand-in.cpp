// SPDX-License-Identifier: LGPL-2.1-or-later
// Stand-in for the virtual input service, for tests, the demo and
// applications' own tests. It owns com.tolm.VirtualInput on the bus given by
// DBUS_STARTER_ADDRESS (when the bus starts it), or else on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS or its standard socket), and answers the way its
// command line and its control interface tell it to. The control interface
// is defined in com.tolm.VirtualInputStandIn.Control.xml, the options in
// main(); virtual-input-stand-in(1) describes both.
//
// Every method call is taken off the connection by a filter and handled on
// the main thread, so that the stand-in, not GDBus, decides every reply,
// including replies of the wrong type and to the standard interfaces.

#include "stand-in-interface.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Error = std::pair<std::string, std::string>; // name, message

// What one method of a port gives: an error, else a reply, else the answer.
struct Outcome {
    gboolean answer = TRUE;
    std::optional<Error> error;
    GVariant *reply = nullptr; // whole reply tuple, owned
};

// Activate and Deactivate, in this order.
constexpr const char *kPortMethods[] = {service::kActivate, service::kDeactivate};

struct PortBehaviour {
    Outcome standing[2];
    std::deque<Outcome> queued[2]; // given once each, before the standing one
    guint delay_ms = 0;
    bool exit = false;
};

struct Call {
    std::string path, interface, member, signature, args;
    gint64 time; // when received, in microseconds since the epoch
    std::string sender;
    guint32 serial;
    std::string answer; // as the call log file has it; empty until sent
};

struct State {
    GVariant *max_ports = nullptr; // boxed value of MaxPorts, owned; NULL: absent
    GVariant *get_reply = nullptr; // whole reply to "Get", owned
    std::optional<Error> get_error;
    guint get_delay_ms = 0;
    std::map<gint, PortBehaviour> ports;
    std::vector<Call> calls;
    bool silent = false; // answer nothing but the control interface
};

// How the stand-in was started; see control:: in stand-in-interface.h.
enum class Start { Normal, NeverOwn, ExitAfterName, ExitOnGetAll };
Start start = Start::Normal;
// The command line's, which Reset() goes back to; the fault file's lasts
// until then.
Start start_option = Start::Normal;
// What Reset() goes back to: the command line's, or 8 ports answering TRUE.
guint start_max_ports = service::kDefaultMaxPorts;
gboolean start_answer = TRUE;

GDBusConnection *bus;
GMainLoop *loop;
State state;
// --call-log: every call received and every answer, appended before it is
// sent, so that the record outlives this instance however it ends.
int call_log = -1;
// --service-file: the activation file the bus starts the stand-in by, which
// "not-installed" puts aside as FILE.not-installed until Reset() or the end
// of this instance. Meanwhile an activation file for the control name, beside
// it, lets the bus start a next instance if this one is killed; that one
// puts the file back.
std::string service_file;
bool uninstalled = false;
// Where SetStartFault() leaves the fault for the next instance: one file per
// bus (by its ID) and user, taken by the instance that starts next.
std::string fault_file;

constexpr struct {
    const char *name;
    Start start;
} kStartFaults[] = {
    {"never-own", Start::NeverOwn},
    {"exit-after-name", Start::ExitAfterName},
    {"exit-on-get-all", Start::ExitOnGetAll},
};

void clear_variant(GVariant **v)
{
    g_clear_pointer(v, g_variant_unref);
}

void clear_port(PortBehaviour &port)
{
    for (int m = 0; m < 2; m++) {
        clear_variant(&port.standing[m].reply);
        for (Outcome &outcome : port.queued[m])
            clear_variant(&outcome.reply);
        port.queued[m].clear();
    }
}

void clear_state()
{
    clear_variant(&state.max_ports);
    clear_variant(&state.get_reply);
    state.get_error.reset();
    state.get_delay_ms = 0;
    for (auto &entry : state.ports)
        clear_port(entry.second);
    state.ports.clear();
    state.calls.clear();
    state.silent = false;
}

// A call to the bus itself; FALSE, with a message, if it failed.
bool call_bus(const char *method, GVariant *args, guint32 *result = nullptr)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        g_printerr("virtual-input-stand-in: %s: %s\n", method, error->message);
        return false;
    }
    if (result != nullptr)
        g_variant_get(reply, "(u)", result);
    return true;
}

std::string aside(const std::string &file)
{
    return file + ".not-installed";
}

std::string control_service_file()
{
    g_autofree char *dir = g_path_get_dirname(service_file.c_str());
    g_autofree char *path =
        g_build_filename(dir, (std::string(control::kBusName) + ".service").c_str(), nullptr);
    return path;
}

// The service's activation file with the control name in place of the
// service's: the same Exec line starts the stand-in by either name.
bool write_control_service_file()
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(service_file.c_str(), &text, nullptr, nullptr))
        return false;
    std::string out;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (char **line = lines; *line; line++) {
        if (**line == '\0' && line[1] == nullptr)
            break;
        out += g_str_has_prefix(*line, "Name=") ? std::string("Name=") + control::kBusName : *line;
        out += "\n";
    }
    return g_file_set_contents(control_service_file().c_str(), out.c_str(), -1, nullptr);
}

// The activation file back in its place, if it was put aside; silent if the
// bus's directory went first, as it does when a wrapper removes it.
void put_service_file_back()
{
    const std::string from = aside(service_file);
    if (g_file_test(service_file.c_str(), G_FILE_TEST_EXISTS))
        g_unlink(from.c_str());
    else if (rename(from.c_str(), service_file.c_str()) != 0 && errno != ENOENT)
        g_printerr("virtual-input-stand-in: cannot move %s to %s: %s\n", from.c_str(),
                   service_file.c_str(), g_strerror(errno));
    g_unlink(control_service_file().c_str());
}

// "Not installed": the bus forgets the activation file, and the stand-in
// lets go of the service's name, answering its control interface under
// control::kBusName until Reset(); installed again, the other way round.
bool set_installed(bool installed)
{
    if (installed != uninstalled)
        return true;
    if (installed) {
        put_service_file_back();
    } else if (!write_control_service_file() ||
               rename(service_file.c_str(), aside(service_file).c_str()) != 0) {
        g_printerr("virtual-input-stand-in: cannot move %s aside: %s\n", service_file.c_str(),
                   g_strerror(errno));
        g_unlink(control_service_file().c_str());
        return false;
    }
    uninstalled = !installed;
    const char *take = installed ? service::kBusName : control::kBusName;
    const char *give = installed ? control::kBusName : service::kBusName;
    guint32 owned = 0;
    // An instance that put back a killed one's file owns the control name
    // already.
    return call_bus("ReloadConfig", nullptr) &&
           call_bus("RequestName", g_variant_new("(su)", take, 4u), &owned) &&
           (owned == 1 || owned == 4) && call_bus("ReleaseName", g_variant_new("(s)", give));
}

// A killed instance may have left the service not installed: this one puts
// it back, and takes the control name that the bus may have started it by.
bool undo_left_not_installed()
{
    if (service_file.empty() || !g_file_test(aside(service_file).c_str(), G_FILE_TEST_EXISTS))
        return true;
    put_service_file_back();
    guint32 owned = 0;
    return call_bus("ReloadConfig", nullptr) &&
           call_bus("RequestName", g_variant_new("(su)", control::kBusName, 4u), &owned);
}

bool bus_closed = false;

// However the instance ends, the service is installed again, as the bus's
// next call expects.
void end_not_installed()
{
    if (!uninstalled)
        return;
    put_service_file_back();
    if (!bus_closed)
        call_bus("ReloadConfig", nullptr);
}

// Exits at once, as a crash would, but installed again.
[[noreturn]] void exit_at_once()
{
    end_not_installed();
    _exit(0);
}

bool reset()
{
    clear_state();
    state.max_ports = g_variant_ref_sink(g_variant_new_uint32(start_max_ports));
    start = start_option;
    if (!fault_file.empty())
        g_unlink(fault_file.c_str());
    return set_installed(true) && (bus == nullptr || undo_left_not_installed());
}

// The fault left for this instance, if any; it is for one start only.
void take_start_fault()
{
    g_autofree char *id = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr)
        return;
    g_variant_get(reply, "(s)", &id);
    g_autofree char *name =
        g_strdup_printf("virtual-input-stand-in-%u-%s", static_cast<unsigned>(getuid()), id);
    g_autofree char *path = g_build_filename(g_get_tmp_dir(), name, nullptr);
    fault_file = path;
    g_autofree char *fault = nullptr;
    if (!g_file_get_contents(path, &fault, nullptr, nullptr))
        return;
    g_unlink(path);
    for (const auto &f : kStartFaults)
        if (g_strcmp0(f.name, fault) == 0)
            start = f.start;
}

// A port as it answers until a test says otherwise.
PortBehaviour unconfigured_port()
{
    PortBehaviour port;
    port.standing[0].answer = port.standing[1].answer = start_answer;
    return port;
}

// Larger replies are logged by type and size: printing megabytes holds up
// the reply and every call after it, for seconds on a slow device.
constexpr gsize kLargestPrintedReply = 64 * 1024;

// A reply as the call log has it: its values as GVariant prints them, or
// "error NAME".
std::string answer_text(GDBusMessage *reply)
{
    if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR)
        return std::string("error ") + g_dbus_message_get_error_name(reply);
    GVariant *body = g_dbus_message_get_body(reply);
    if (body == nullptr)
        return "()";
    if (g_variant_get_size(body) > kLargestPrintedReply) {
        g_autofree char *text =
            g_strdup_printf("not printed: %s, %" G_GSIZE_FORMAT " bytes",
                            g_variant_get_type_string(body), g_variant_get_size(body));
        return text;
    }
    g_autofree char *values = g_variant_print(body, FALSE);
    return values;
}

bool is_control_path(GDBusMessage *call)
{
    return g_strcmp0(g_dbus_message_get_path(call), control::kPath) == 0;
}

// The answer goes beside its call in GetCallLog()'s record.
void record_answer(GDBusMessage *call, GDBusMessage *reply)
{
    const char *sender = g_dbus_message_get_sender(call) ?: "";
    guint32 serial = g_dbus_message_get_serial(call);
    for (auto it = state.calls.rbegin(); it != state.calls.rend(); ++it)
        if (it->serial == serial && it->sender == sender) {
            it->answer = answer_text(reply);
            return;
        }
}

// One line per event, in one write, so that the lines of several instances
// never mix; the control interface's calls are not the service's.
void log_call(GDBusMessage *call, GDBusMessage *reply)
{
    if (is_control_path(call))
        return;
    if (reply != nullptr)
        record_answer(call, reply);
    if (call_log < 0)
        return;
    std::string answer = reply ? " " + answer_text(reply) : "";
    const char *interface = g_dbus_message_get_interface(call);
    g_autofree char *line = g_strdup_printf(
        "%d %s %s %u %s %s %s%s\n", static_cast<int>(getpid()), reply ? "answered" : "received",
        g_dbus_message_get_sender(call) ?: "-", g_dbus_message_get_serial(call),
        g_dbus_message_get_path(call) ?: "-", interface && *interface ? interface : "-",
        g_dbus_message_get_member(call) ?: "-", answer.c_str());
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
    fallback = unconfigured_port();
    if (state.max_ports != nullptr &&
        g_variant_is_of_type(state.max_ports, G_VARIANT_TYPE_UINT32) &&
        static_cast<guint>(port) < g_variant_get_uint32(state.max_ports))
        return &fallback;
    return nullptr;
}

PortBehaviour &configure_port(gint port)
{
    return state.ports.try_emplace(port, unconfigured_port()).first->second;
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

GDBusMessage *later(GDBusMessage *call, GDBusMessage *reply, guint delay_ms, bool exit);

// Get of MaxPorts: its error, else its absence, else the reply set or the value,
// after its delay.
GDBusMessage *read_max_ports(GDBusMessage *call)
{
    GDBusMessage *reply;
    if (state.get_error)
        reply = error_reply(call, state.get_error->first.c_str(), state.get_error->second.c_str());
    else if (state.max_ports == nullptr)
        reply = invalid_args(call, "No such property");
    else if (state.get_reply != nullptr)
        reply = value_reply(call, state.get_reply);
    else
        reply = value_reply(call, g_variant_new("(v)", state.max_ports));
    return state.get_delay_ms ? later(call, reply, state.get_delay_ms, false) : reply;
}

GDBusMessage *handle_root(GDBusMessage *call)
{
    GVariant *body = g_dbus_message_get_body(call);
    if (is_call(call, service::kPropertiesInterface, "Get", "ss")) {
        const char *interface = nullptr, *name = nullptr;
        g_variant_get(body, "(&s&s)", &interface, &name);
        if (g_strcmp0(interface, service::kRootInterface) != 0)
            return invalid_args(call, "No such interface");
        if (g_strcmp0(name, service::kMaxPortsProperty) != 0)
            return invalid_args(call, "No such property");
        return read_max_ports(call);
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
        exit_at_once();
    send_reply(pending->call, pending->reply);
    g_object_unref(pending->call);
    g_object_unref(pending->reply);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Sends @reply after @delay_ms, or exits then instead; NULL, for the caller
// to send nothing now.
GDBusMessage *later(GDBusMessage *call, GDBusMessage *reply, guint delay_ms, bool exit)
{
    g_timeout_add(delay_ms, send_pending, new Pending{g_object_ref(call), reply, exit});
    return nullptr;
}

GDBusMessage *outcome_reply(GDBusMessage *call, const Outcome &outcome)
{
    if (outcome.error)
        return error_reply(call, outcome.error->first.c_str(), outcome.error->second.c_str());
    if (outcome.reply != nullptr)
        return value_reply(call, outcome.reply);
    return value_reply(call, g_variant_new("(b)", outcome.answer));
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

    int m = g_str_equal(g_dbus_message_get_member(call), service::kActivate) ? 0 : 1;
    GDBusMessage *reply;
    if (!behaviour->queued[m].empty()) {
        Outcome next = behaviour->queued[m].front();
        behaviour->queued[m].pop_front();
        reply = outcome_reply(call, next);
        clear_variant(&next.reply);
    } else
        reply = outcome_reply(call, behaviour->standing[m]);

    if (behaviour->delay_ms == 0 && !behaviour->exit)
        return reply;
    return later(call, reply, behaviour->delay_ms, behaviour->exit);
}

GVariant *call_log_entries()
{
    GVariantBuilder calls;
    g_variant_builder_init(&calls, G_VARIANT_TYPE("a(xsssss)"));
    for (const Call &c : state.calls)
        g_variant_builder_add(&calls, "(xsssss)", c.time, c.sender.c_str(), c.path.c_str(),
                              c.interface.c_str(), c.member.c_str(), c.answer.c_str());
    return g_variant_new("(a(xsssss))", &calls);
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

void take(GVariant **slot, GVariant *value)
{
    clear_variant(slot);
    *slot = value;
}

GDBusMessage *done(GDBusMessage *call)
{
    return value_reply(call, nullptr);
}

GDBusMessage *set_start_fault(GDBusMessage *call, const char *fault)
{
    if (*fault == '\0') {
        if (!fault_file.empty())
            g_unlink(fault_file.c_str());
        return done(call);
    }
    if (g_str_equal(fault, "not-installed")) {
        if (service_file.empty())
            return error_reply(call, "org.freedesktop.DBus.Error.NotSupported",
                               "The stand-in was started without --service-file");
        if (!set_installed(false))
            return error_reply(call, "org.freedesktop.DBus.Error.Failed",
                               "Cannot make the service not installed");
        return done(call);
    }
    for (const auto &f : kStartFaults)
        if (g_str_equal(f.name, fault)) {
            g_autoptr(GError) error = nullptr;
            if (fault_file.empty() || !g_file_set_contents(fault_file.c_str(), fault, -1, &error))
                return error_reply(call, "org.freedesktop.DBus.Error.Failed",
                                   error ? error->message : "The bus has no ID");
            return done(call);
        }
    return invalid_args(call, "No such start fault");
}

// Of a method's answer, error and reply, the last one set is what it gives.
void set_outcome(Outcome &outcome, gboolean answer, std::optional<Error> error, GVariant *reply)
{
    clear_variant(&outcome.reply);
    outcome = Outcome{answer, std::move(error), reply};
}

// Both methods of the port give the outcome from now on.
void set_port_outcome(gint port, gboolean answer, std::optional<Error> error = std::nullopt,
                      GVariant *reply = nullptr)
{
    PortBehaviour &behaviour = configure_port(port);
    set_outcome(behaviour.standing[0], answer, error, reply);
    set_outcome(behaviour.standing[1], answer, error, reply ? g_variant_ref(reply) : nullptr);
}

// Which of the port's methods @name is: 0 or 1, or -1 for neither.
int port_method(const char *name)
{
    for (int m = 0; m < 2; m++)
        if (g_strcmp0(name, kPortMethods[m]) == 0)
            return m;
    return -1;
}

GDBusMessage *not_a_port_method(GDBusMessage *call)
{
    return invalid_args(call, "The method is Activate or Deactivate");
}

// An outcome to set for one method, or to queue: (i port, s method, b
// answer) or (i port, s method, s name, s message).
GDBusMessage *method_outcome(GDBusMessage *call, GVariant *body, bool queue)
{
    gint port;
    const char *method;
    gboolean answer = TRUE;
    std::optional<Error> error;
    if (g_variant_is_of_type(body, G_VARIANT_TYPE("(isb)")))
        g_variant_get(body, "(i&sb)", &port, &method, &answer);
    else {
        const char *name, *message;
        g_variant_get(body, "(i&s&s&s)", &port, &method, &name, &message);
        if (!g_dbus_is_error_name(name))
            return invalid_args(call, "Not a D-Bus error name");
        error = Error(name, message);
    }
    int m = port_method(method);
    if (m < 0)
        return not_a_port_method(call);
    PortBehaviour &behaviour = configure_port(port);
    if (queue)
        behaviour.queued[m].push_back(Outcome{answer, error, nullptr});
    else
        set_outcome(behaviour.standing[m], answer, error, nullptr);
    return done(call);
}

// One handler for each method of the control interface; each gets a body of
// the method's type, checked against the XML before.
struct ControlMethod {
    const char *name;
    GDBusMessage *(*handle)(GDBusMessage *call, GVariant *body);
};

const ControlMethod kControlMethods[] = {
    {"Reset",
     [](GDBusMessage *call, GVariant *) {
         if (!reset())
             return error_reply(call, "org.freedesktop.DBus.Error.Failed",
                                "Cannot make the service installed again");
         return done(call);
     }},
    {"SetMaxPorts",
     [](GDBusMessage *call, GVariant *body) {
         GVariant *value = nullptr;
         g_variant_get(body, "(v)", &value);
         take(&state.max_ports, value);
         return done(call);
     }},
    {"UnsetMaxPorts",
     [](GDBusMessage *call, GVariant *) {
         clear_variant(&state.max_ports);
         return done(call);
     }},
    {"SetGetReply",
     [](GDBusMessage *call, GVariant *body) {
         g_autoptr(GVariant) values = g_variant_get_child_value(body, 0);
         take(&state.get_reply, tuple_of(values));
         return done(call);
     }},
    {"SetPortAnswer",
     [](GDBusMessage *call, GVariant *body) {
         gint port;
         gboolean answer;
         g_variant_get(body, "(ib)", &port, &answer);
         set_port_outcome(port, answer);
         return done(call);
     }},
    {"SetPortError",
     [](GDBusMessage *call, GVariant *body) {
         gint port;
         const char *name, *message;
         g_variant_get(body, "(i&s&s)", &port, &name, &message);
         if (!g_dbus_is_error_name(name))
             return invalid_args(call, "Not a D-Bus error name");
         set_port_outcome(port, TRUE, Error(name, message));
         return done(call);
     }},
    {"SetPortReply",
     [](GDBusMessage *call, GVariant *body) {
         gint port;
         g_variant_get_child(body, 0, "i", &port);
         g_autoptr(GVariant) values = g_variant_get_child_value(body, 1);
         set_port_outcome(port, TRUE, std::nullopt, tuple_of(values));
         return done(call);
     }},
    {"SetPortDelay",
     [](GDBusMessage *call, GVariant *body) {
         gint port;
         guint ms;
         g_variant_get(body, "(iu)", &port, &ms);
         configure_port(port).delay_ms = ms;
         return done(call);
     }},
    {"SetPortExit",
     [](GDBusMessage *call, GVariant *body) {
         gint port;
         g_variant_get(body, "(i)", &port);
         configure_port(port).exit = true;
         return done(call);
     }},
    {"SetPortMethodAnswer",
     [](GDBusMessage *call, GVariant *body) { return method_outcome(call, body, false); }},
    {"SetPortMethodError",
     [](GDBusMessage *call, GVariant *body) { return method_outcome(call, body, false); }},
    {"QueuePortAnswer",
     [](GDBusMessage *call, GVariant *body) { return method_outcome(call, body, true); }},
    {"QueuePortError",
     [](GDBusMessage *call, GVariant *body) { return method_outcome(call, body, true); }},
    {"SetMaxPortsError",
     [](GDBusMessage *call, GVariant *body) {
         const char *name, *message;
         g_variant_get(body, "(&s&s)", &name, &message);
         if (*name == '\0')
             state.get_error.reset();
         else if (!g_dbus_is_error_name(name))
             return invalid_args(call, "Not a D-Bus error name");
         else
             state.get_error = Error(name, message);
         return done(call);
     }},
    {"SetMaxPortsDelay",
     [](GDBusMessage *call, GVariant *body) {
         g_variant_get(body, "(u)", &state.get_delay_ms);
         return done(call);
     }},
    {"SetStartFault",
     [](GDBusMessage *call, GVariant *body) {
         const char *fault;
         g_variant_get(body, "(&s)", &fault);
         return set_start_fault(call, fault);
     }},
    {"GetCallLog",
     [](GDBusMessage *call, GVariant *) { return value_reply(call, call_log_entries()); }},
    {"StopAnswering",
     [](GDBusMessage *call, GVariant *) {
         state.silent = true;
         return done(call);
     }},
    {"GetCalls",
     [](GDBusMessage *call, GVariant *) { return value_reply(call, recorded_calls()); }},
    {"ClearCalls",
     [](GDBusMessage *call, GVariant *) {
         state.calls.clear();
         return done(call);
     }},
    {"Quit",
     [](GDBusMessage *call, GVariant *) {
         set_installed(true);
         g_main_loop_quit(loop);
         return done(call);
     }},
};

const ControlMethod *control_method(const char *name)
{
    for (const ControlMethod &method : kControlMethods)
        if (g_strcmp0(method.name, name) == 0)
            return &method;
    return nullptr;
}

// Whether the handlers above are exactly the XML's methods.
bool control_methods_match(GDBusInterfaceInfo *info)
{
    bool match = info != nullptr;
    for (GDBusMethodInfo **m = info ? info->methods : nullptr; m && *m; m++)
        if (control_method((*m)->name) == nullptr) {
            g_printerr("virtual-input-stand-in: no handler for %s\n", (*m)->name);
            match = false;
        }
    for (const ControlMethod &method : kControlMethods)
        if (info && g_dbus_interface_info_lookup_method(info, method.name) == nullptr) {
            g_printerr("virtual-input-stand-in: %s is not in the control interface\n", method.name);
            match = false;
        }
    return match;
}

GDBusMessage *handle_control(GDBusMessage *call)
{
    GVariant *body = g_dbus_message_get_body(call);
    if (g_strcmp0(g_dbus_message_get_interface(call), control::kInterface) == 0) {
        GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(
            control::interface_info(), g_dbus_message_get_member(call));
        if (method == nullptr)
            return unknown_method(call);
        std::string want = control::signature_of(method->in_args);
        std::string got = std::string("(") + g_dbus_message_get_signature(call) + ")";
        if (got != want) {
            g_autofree char *text =
                g_strdup_printf("Type of message, '%s', does not match expected type '%s'",
                                got.c_str(), want.c_str());
            return invalid_args(call, text);
        }
        return control_method(method->name)->handle(call, body);
    }
    // What a proxy, gdbus introspect or a D-Bus browser asks of the object.
    if (is_call(call, service::kIntrospectableInterface, "Introspect", ""))
        return value_reply(call, g_variant_new("(s)", control::kControlXml));
    if (is_call(call, service::kPropertiesInterface, "GetAll", "s")) {
        const char *interface = nullptr;
        g_variant_get(body, "(&s)", &interface);
        if (g_strcmp0(interface, control::kInterface) != 0)
            return invalid_args(call, "No such interface");
        return value_reply(call, g_variant_new_parsed("(@a{sv} {},)"));
    }
    if (is_call(call, service::kPeerInterface, "Ping", ""))
        return value_reply(call, nullptr);
    return unknown_method(call);
}

// A GetAll of the service's own interface (or, as the library's proxy for
// MaxPorts asks, of the properties interface) on one of its objects: what a
// caller's proxy sends as it sets up, which exit-on-get-all acts on.
bool is_service_get_all(GDBusMessage *call, bool on_port)
{
    if (!is_call(call, service::kPropertiesInterface, "GetAll", "s"))
        return false;
    const char *interface = nullptr;
    g_variant_get(g_dbus_message_get_body(call), "(&s)", &interface);
    if (g_strcmp0(interface, service::kPropertiesInterface) == 0)
        return on_port || g_strcmp0(g_dbus_message_get_path(call), service::kRootPath) == 0;
    if (on_port)
        return g_strcmp0(interface, service::kPortInterface) == 0;
    return g_strcmp0(g_dbus_message_get_path(call), service::kRootPath) == 0 &&
           g_strcmp0(interface, service::kRootInterface) == 0;
}

gboolean handle_call(gpointer data)
{
    g_autoptr(GDBusMessage) call = static_cast<GDBusMessage *>(data);
    const char *path = g_dbus_message_get_path(call);
    GDBusMessage *reply;

    if (g_strcmp0(path, control::kPath) == 0) {
        reply = handle_control(call);
    } else {
        log_call(call, nullptr);
        GVariant *body = g_dbus_message_get_body(call);
        g_autofree char *args = body ? g_variant_print(body, FALSE) : g_strdup("()");
        Call record{path,
                    g_dbus_message_get_interface(call) ?: "",
                    g_dbus_message_get_member(call) ?: "",
                    g_dbus_message_get_signature(call),
                    args,
                    g_get_real_time(),
                    g_dbus_message_get_sender(call) ?: "",
                    g_dbus_message_get_serial(call),
                    ""};
        g_dbus_connection_emit_signal(
            bus, nullptr, control::kPath, control::kInterface, "CallReceived",
            g_variant_new("(xssss)", record.time, record.sender.c_str(), record.path.c_str(),
                          record.interface.c_str(), record.member.c_str()),
            nullptr);
        state.calls.push_back(std::move(record));
        std::optional<gint> port = port_of_path(path);
        // Without a reply, so that the bus answers the caller for us, and only
        // once it has dropped our unique name; logged first, as every call.
        if (start == Start::ExitOnGetAll && is_service_get_all(call, port.has_value()))
            exit_at_once();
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
    bus_closed = true;
    g_main_loop_quit(loop);
}

// TERM, INT and HUP end the instance as Quit() does.
gboolean on_signal(gpointer)
{
    g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

gboolean parse_max_ports(const char *, const char *value, gpointer, GError **error)
{
    guint64 n = 0;
    if (!g_ascii_string_to_unsigned(value, 10, 0, G_MAXUINT32, &n, nullptr)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "--max-ports takes a number from 0 to %u, not '%s'", G_MAXUINT32, value);
        return FALSE;
    }
    start_max_ports = static_cast<guint>(n);
    return TRUE;
}

gboolean parse_answer(const char *, const char *value, gpointer, GError **error)
{
    if (g_strcmp0(value, "true") != 0 && g_strcmp0(value, "false") != 0) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "--answer takes true or false, not '%s'", value);
        return FALSE;
    }
    start_answer = g_strcmp0(value, "true") == 0;
    return TRUE;
}

// The command line; every option is in virtual-input-stand-in(1).
bool parse_options(int *argc, char ***argv, GError **error)
{
    gboolean never_own = FALSE, exit_after_name = FALSE, exit_on_get_all = FALSE;
    g_autofree char *call_log_file = nullptr, *service_file_name = nullptr;
    const GOptionEntry entries[] = {
        {"max-ports", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(parse_max_ports),
         "MaxPorts, and so the ports 0 to N-1 that exist (default 8)", "N"},
        {"answer", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(parse_answer),
         "What Activate and Deactivate answer: true (the default) or false", "BOOL"},
        {"call-log", 0, 0, G_OPTION_ARG_FILENAME, &call_log_file,
         "Append a line to FILE for each call received and each answer sent", "FILE"},
        {"service-file", 0, 0, G_OPTION_ARG_FILENAME, &service_file_name,
         "The activation file the bus starts it by, for SetStartFault(\"not-installed\")", "FILE"},
        {control::kNeverOwnArgument + 2, 0, 0, G_OPTION_ARG_NONE, &never_own,
         "Never take the name, as a service that fails to start", nullptr},
        {control::kExitAfterNameArgument + 2, 0, 0, G_OPTION_ARG_NONE, &exit_after_name,
         "Exit as soon as the name is taken, as a service that crashes at start-up", nullptr},
        {control::kExitOnGetAllArgument + 2, 0, 0, G_OPTION_ARG_NONE, &exit_on_get_all,
         "Exit without answering the first GetAll, as a service that crashes as a caller "
         "sets up",
         nullptr},
        {},
    };
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_set_summary(context,
                                 "Plays the virtual input service, com.tolm.VirtualInput, for "
                                 "testing applications;\nsee virtual-input-stand-in(1).");
    g_option_context_add_main_entries(context, entries, nullptr);
    if (!g_option_context_parse(context, argc, argv, error))
        return false;
    if (*argc > 1) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "unexpected argument '%s'",
                    (*argv)[1]);
        return false;
    }
    if (never_own + exit_after_name + exit_on_get_all > 1) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                            "--never-own, --exit-after-name and --exit-on-get-all exclude "
                            "each other");
        return false;
    }
    if (call_log_file != nullptr) {
        call_log = open(call_log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (call_log < 0) {
            int saved = errno;
            g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "cannot open %s: %s",
                        call_log_file, g_strerror(saved));
            return false;
        }
    }
    if (service_file_name != nullptr)
        service_file = service_file_name;
    start = start_option = never_own         ? Start::NeverOwn
                           : exit_after_name ? Start::ExitAfterName
                           : exit_on_get_all ? Start::ExitOnGetAll
                                             : Start::Normal;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    g_autoptr(GError) error = nullptr;
    if (!parse_options(&argc, &argv, &error)) {
        g_printerr("virtual-input-stand-in: %s\n", error->message);
        return 2;
    }
    if (!control_methods_match(control::interface_info()))
        return 1;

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

    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        g_printerr("virtual-input-stand-in: %s\n", error->message);
        return 1;
    }
    take_start_fault();
    g_dbus_connection_add_filter(bus, filter, nullptr, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(on_closed), nullptr);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, on_signal, nullptr);
    // After the filter, for the control name it may take is answered at once.
    if (!undo_left_not_installed())
        return 1;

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
    end_not_installed();
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // The settings go before the static destructors do, so that a leak
    // checker run on the stand-in reports only real leaks.
    clear_state();
    return 0;
}
