// SPDX-License-Identifier: LGPL-2.1-or-later
#include "test-bus.h"

#include "stand-in-interface.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef STAND_IN_PATH
#error "STAND_IN_PATH must name the stand-in service's executable"
#endif

namespace {

std::string dir;
std::string bus_address;
// The build tree's stand-in, unless the environment names another: the
// installed tests run the installed one.
std::string stand_in =
    g_getenv("VIRTUAL_INPUT_STAND_IN") ? g_getenv("VIRTUAL_INPUT_STAND_IN") : STAND_IN_PATH;
GPid daemon_pid = 0;
GDBusConnection *control_bus = nullptr;

// One call the bus refuses, by interface and member; empty: none.
std::string denied_interface, denied_member;
// The activation file's Exec line; empty: the stand-in.
std::string service_exec;
// How long the bus waits for an activated service to take its name.
guint start_timeout_ms = 0;

std::mutex log_mutex;
std::vector<std::string> log_lines;

std::string in_dir(const char *name)
{
    return dir + "/" + name;
}

std::string service_file()
{
    return in_dir("services/com.tolm.VirtualInput.service");
}

std::string control_service_file()
{
    return in_dir("services/com.tolm.VirtualInputStandIn.service");
}

bool write_file(const std::string &path, const std::string &text)
{
    return g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
}

// dbus-daemon ignores a whole policy file with a send_member rule that names
// neither send_interface nor send_path, so the rule names both.
std::string deny_rule()
{
    if (denied_member.empty())
        return "";
    return std::string("    <deny send_destination=\"") + service::kBusName +
           "\" send_interface=\"" + denied_interface + "\" send_member=\"" + denied_member +
           "\"/>\n";
}

// A bus with the system bus's shape: one socket, EXTERNAL authentication,
// activation from our own service directory, and a policy open enough for
// a test to own and call anything. The bus waits longer for an activated
// service than a caller does (both wait 25 s by default), so that a service
// that never takes its name meets the caller's time-out, not a race of two.
std::string config()
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path=" +
           in_dir("system_bus_socket") +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>" +
           in_dir("services") +
           "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n" +
           deny_rule() +
           "  </policy>\n"
           "  <limit name=\"reply_timeout\">300000</limit>\n"
           "  <limit name=\"service_start_timeout\">" +
           std::to_string(start_timeout_ms ? start_timeout_ms : 300000) +
           "</limit>\n"
           "</busconfig>\n";
}

std::string service_text()
{
    return std::string("[D-BUS Service]\nName=") + service::kBusName + "\nExec=" +
           (service_exec.empty() ? stand_in + " --service-file=" + service_file() : service_exec) +
           "\n";
}

GLogWriterOutput record_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
    // What GLib would drop anyway (debug messages, unless asked for) is
    // nobody's output.
    const char *domain = nullptr;
    for (gsize i = 0; i < n_fields; i++)
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char *>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain))
        return G_LOG_WRITER_HANDLED;
    g_autofree char *line = g_log_writer_format_fields(level, fields, n_fields, FALSE);
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_lines.emplace_back(line);
    }
    // Still shown, so that a failure says what was logged.
    return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
}

// A test that crashes must not leave its bus (and so the service) behind:
// they would hold the test's output open, and ctest would wait for them.
void stop_with_parent(gpointer)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

GDBusConnection *connect_control()
{
    if (control_bus == nullptr)
        control_bus = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    return control_bus;
}

GVariant *call_bus(const char *method, GVariant *args, const char *reply_type)
{
    GDBusConnection *c = connect_control();
    if (c == nullptr)
        return nullptr;
    return g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

bool reload_config()
{
    g_autoptr(GVariant) reply = call_bus("ReloadConfig", nullptr, "()");
    return reply != nullptr;
}

// Writes the bus's configuration or the activation file anew from the
// settings above, and has the bus read it before returning.
bool rewrite_config()
{
    return write_file(in_dir("bus.conf"), config()) && reload_config();
}

bool rewrite_service()
{
    return write_file(service_file(), service_text()) && reload_config();
}

// Every call is checked against the interface's one definition, the XML,
// and takes its reply type from there.
GVariant *call_control(const char *method, GVariant *args = nullptr)
{
    GDBusInterfaceInfo *interface = control::interface_info();
    GDBusMethodInfo *info =
        interface ? g_dbus_interface_info_lookup_method(interface, method) : nullptr;
    g_autoptr(GVariant) owned = args ? g_variant_ref_sink(args) : nullptr;
    const char *type = args ? g_variant_get_type_string(args) : "()";
    if (info == nullptr || control::signature_of(info->in_args) != type) {
        fprintf(stderr, "%s%s is not a method of %s\n", method, type, control::kInterface);
        return nullptr;
    }
    std::string reply_type = control::signature_of(info->out_args);
    GDBusConnection *c = connect_control();
    if (c == nullptr)
        return nullptr;
    // While "not installed", the stand-in answers under a name of its own,
    // by which the bus starts the next one if it was killed.
    g_autoptr(GVariant) has_owner = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", control::kBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    gboolean aside = FALSE;
    if (has_owner != nullptr)
        g_variant_get(has_owner, "(b)", &aside);
    aside = aside || g_file_test(control_service_file().c_str(), G_FILE_TEST_EXISTS);
    return g_dbus_connection_call_sync(c, aside ? control::kBusName : service::kBusName,
                                       control::kPath, control::kInterface, method, args,
                                       G_VARIANT_TYPE(reply_type.c_str()), G_DBUS_CALL_FLAGS_NONE,
                                       -1, nullptr, nullptr);
}

bool send_control(const char *method, GVariant *args = nullptr)
{
    g_autoptr(GVariant) reply = call_control(method, args);
    return reply != nullptr;
}

void drop_control()
{
    if (control_bus != nullptr) {
        g_dbus_connection_close_sync(control_bus, nullptr, nullptr);
        g_clear_object(&control_bus);
    }
}

} // namespace

namespace testbus {

bool start()
{
    g_log_set_writer_func(record_log, nullptr, nullptr);

    g_autoptr(GError) error = nullptr;
    g_autofree char *tmp = g_dir_make_tmp("virtual-input-bus-XXXXXX", &error);
    if (tmp == nullptr)
        return false;
    dir = tmp;
    bus_address = "unix:path=" + in_dir("system_bus_socket");
    if (g_mkdir(in_dir("services").c_str(), 0700) != 0 ||
        !write_file(in_dir("bus.conf"), config()) || !write_file(service_file(), service_text()))
        return false;

    // Set before anything in this process can reach for the system bus, or
    // start a thread that might read the environment meanwhile.
    const char *other = g_getenv("VIRTUAL_INPUT_TEST_SYSTEM_BUS_ADDRESS");
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", other != nullptr ? other : bus_address.c_str(), TRUE);
    return start_daemon();
}

bool use_system_bus()
{
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr)
        return false;
    bus_address = address;
    return true;
}

bool start_daemon()
{
    std::string config_arg = "--config-file=" + in_dir("bus.conf");
    const char *argv[] = {"dbus-daemon",       "--nofork",         "--nopidfile",
                          "--print-address=1", config_arg.c_str(), nullptr};
    gint out_fd = -1;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char **>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
            stop_with_parent, nullptr, &daemon_pid, nullptr, &out_fd, nullptr, &error)) {
        fprintf(stderr, "cannot start dbus-daemon: %s\n", error->message);
        return false;
    }
    // The daemon prints its address once it listens.
    FILE *out = fdopen(out_fd, "r");
    char line[1024] = "";
    bool ready = out != nullptr && fgets(line, sizeof line, out) != nullptr;
    if (out != nullptr)
        fclose(out);
    return ready;
}

bool stop_daemon()
{
    drop_control();
    if (daemon_pid == 0)
        return true;
    kill(daemon_pid, SIGTERM);
    int status = 0;
    while (waitpid(daemon_pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_spawn_close_pid(daemon_pid);
    daemon_pid = 0;
    return true;
}

void stop()
{
    // GIO ends a process whose system-bus connection the peer closes; close
    // ours first if anybody still holds it.
    g_autoptr(GDBusConnection) system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (system != nullptr)
        g_dbus_connection_close_sync(system, nullptr, nullptr);
    stop_daemon();
    if (!dir.empty()) {
        g_unlink(service_file().c_str());
        g_unlink(in_dir("services.off").c_str());
        g_unlink(control_service_file().c_str());
        g_unlink((service_file() + ".not-installed").c_str());
        g_rmdir(in_dir("services").c_str());
        g_unlink(in_dir("bus.conf").c_str());
        g_unlink(in_dir("system_bus_socket").c_str());
        g_rmdir(dir.c_str());
    }
}

const std::string &address()
{
    return bus_address;
}

bool service_installed()
{
    return g_file_test(service_file().c_str(), G_FILE_TEST_EXISTS) &&
           !g_file_test((service_file() + ".not-installed").c_str(), G_FILE_TEST_EXISTS) &&
           !g_file_test(control_service_file().c_str(), G_FILE_TEST_EXISTS);
}

const std::string &stand_in_path()
{
    return stand_in;
}

std::vector<std::string> target_command(const std::string &program)
{
    std::vector<std::string> argv;
    // A cross build's ctest names its emulator; an installed test runs
    // natively and names none.
    const char *emulator_line = g_getenv("VIRTUAL_INPUT_TEST_EMULATOR");
    g_auto(GStrv) emulator = nullptr;
    if (emulator_line != nullptr && *emulator_line != '\0' &&
        g_shell_parse_argv(emulator_line, nullptr, &emulator, nullptr))
        argv.assign(emulator, emulator + g_strv_length(emulator));
    argv.push_back(program);
    return argv;
}

std::vector<std::string> self_command()
{
    // Under qemu-user this is the emulated program, not qemu.
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    return target_command(self != nullptr ? self : "");
}

void set_activatable(bool activatable)
{
    if (activatable) {
        rewrite_service();
    } else {
        g_unlink(service_file().c_str());
        reload_config();
    }
}

bool set_service_exec(const std::string &exec)
{
    service_exec = exec;
    return rewrite_service();
}

bool set_start_timeout(guint ms)
{
    start_timeout_ms = ms;
    return rewrite_config();
}

bool set_denied_call(const char *interface, const char *member)
{
    denied_interface = interface ? interface : "";
    denied_member = member ? member : "";
    return rewrite_config();
}

std::optional<bool> service_running()
{
    g_autoptr(GVariant) reply =
        call_bus("NameHasOwner", g_variant_new("(s)", service::kBusName), "(b)");
    if (reply == nullptr)
        return std::nullopt;
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    return has_owner != FALSE;
}

guint32 service_pid()
{
    return owner_pid(service::kBusName);
}

guint32 owner_pid(const char *name)
{
    g_autoptr(GVariant) reply =
        call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    guint32 pid = 0;
    if (reply != nullptr)
        g_variant_get(reply, "(u)", &pid);
    return pid;
}

size_t heap_in_use()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

size_t least_heap_growth(int windows, const std::function<void()> &round)
{
    if (!heap_is_measurable())
        windows = 1;
    size_t least = G_MAXSIZE;
    for (int w = 0; w < windows; w++) {
        size_t before = heap_in_use();
        round();
        size_t after = heap_in_use();
        least = std::min(least, after > before ? after - before : 0);
    }
    return least;
}

bool heap_is_measurable()
{
#ifdef __SANITIZE_ADDRESS__
    return false;
#else
    return g_getenv("VIRTUAL_INPUT_UNDER_VALGRIND") == nullptr;
#endif
}

std::vector<std::string> take_log()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<std::string> lines;
    lines.swap(log_lines);
    return lines;
}

} // namespace testbus

namespace standin {

bool reset()
{
    return send_control("Reset");
}

bool set_max_ports(GVariant *value)
{
    return send_control("SetMaxPorts", g_variant_new("(v)", value));
}

bool set_max_ports(guint value)
{
    return set_max_ports(g_variant_new_uint32(value));
}

bool unset_max_ports()
{
    return send_control("UnsetMaxPorts");
}

// The reply tuple goes as an array of its values.
static GVariant *values_of(GVariant *reply)
{
    g_variant_ref_sink(reply);
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("av"));
    for (gsize i = 0; i < g_variant_n_children(reply); i++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(reply, i);
        g_variant_builder_add(&values, "v", child);
    }
    g_variant_unref(reply);
    return g_variant_builder_end(&values);
}

bool set_get_reply(GVariant *reply)
{
    return send_control("SetGetReply", g_variant_new("(@av)", values_of(reply)));
}

bool set_port_answer(gint port, gboolean answer)
{
    return send_control("SetPortAnswer", g_variant_new("(ib)", port, answer));
}

bool set_port_error(gint port, const char *name, const char *message)
{
    return send_control("SetPortError", g_variant_new("(iss)", port, name, message));
}

bool set_port_reply(gint port, GVariant *reply)
{
    return send_control("SetPortReply", g_variant_new("(i@av)", port, values_of(reply)));
}

bool set_port_delay(gint port, guint ms)
{
    return send_control("SetPortDelay", g_variant_new("(iu)", port, ms));
}

bool set_port_exit(gint port)
{
    return send_control("SetPortExit", g_variant_new("(i)", port));
}

bool set_port_method_answer(gint port, const char *method, gboolean answer)
{
    return send_control("SetPortMethodAnswer", g_variant_new("(isb)", port, method, answer));
}

bool set_port_method_error(gint port, const char *method, const char *name, const char *message)
{
    return send_control("SetPortMethodError", g_variant_new("(isss)", port, method, name, message));
}

bool queue_port_answer(gint port, const char *method, gboolean answer)
{
    return send_control("QueuePortAnswer", g_variant_new("(isb)", port, method, answer));
}

bool queue_port_error(gint port, const char *method, const char *name, const char *message)
{
    return send_control("QueuePortError", g_variant_new("(isss)", port, method, name, message));
}

bool set_max_ports_error(const char *name, const char *message)
{
    return send_control("SetMaxPortsError", g_variant_new("(ss)", name, message));
}

bool set_max_ports_delay(guint ms)
{
    return send_control("SetMaxPortsDelay", g_variant_new("(u)", ms));
}

bool set_start_fault(const char *fault)
{
    return send_control("SetStartFault", g_variant_new("(s)", fault));
}

std::vector<LoggedCall> call_log()
{
    std::vector<LoggedCall> result;
    g_autoptr(GVariant) reply = call_control("GetCallLog");
    if (reply == nullptr)
        return result;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(a(xsssss))", &iter);
    gint64 time;
    const char *sender, *path, *interface, *member, *answer;
    while (g_variant_iter_next(iter, "(x&s&s&s&s&s)", &time, &sender, &path, &interface, &member,
                               &answer))
        result.push_back(LoggedCall{time, sender, path, interface, member, answer});
    return result;
}

bool stop_answering()
{
    return send_control("StopAnswering");
}

bool clear_calls()
{
    return send_control("ClearCalls");
}

std::vector<Call> calls()
{
    std::vector<Call> result;
    g_autoptr(GVariant) reply = call_control("GetCalls");
    if (reply == nullptr)
        return result;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply, "(a(sssss))", &iter);
    const char *path, *interface, *member, *signature, *args;
    while (g_variant_iter_next(iter, "(&s&s&s&s&s)", &path, &interface, &member, &signature, &args))
        result.push_back(Call{path, interface, member, signature, args});
    return result;
}

bool wait_gone()
{
    for (int i = 0; i < 5000; i++) {
        std::optional<bool> running = testbus::service_running();
        if (!running.has_value())
            return false;
        if (!*running)
            return true;
        g_usleep(1000);
    }
    return false;
}

bool quit()
{
    return send_control("Quit") && wait_gone();
}

} // namespace standin
