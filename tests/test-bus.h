/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A private dbus-daemon that plays the system bus for one test binary, and
// the typed client for the stand-in service's control interface.
#pragma once

#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace testbus {

// Starts the daemon in a fresh directory, with the stand-in service
// activatable, and exports its address as DBUS_SYSTEM_BUS_ADDRESS, unless
// VIRTUAL_INPUT_TEST_SYSTEM_BUS_ADDRESS names another for the library to see
// (the control client still uses the daemon). The
// socket path stays the same across restart_daemon().
bool start();
// Takes the system bus this process would use anyway (the device's own)
// in place of a private one: nothing is started, and stop() is not needed.
bool use_system_bus();
// Drops this process's system-bus connection (so that GIO does not end the
// process when the bus goes) and stops the daemon.
void stop();

// Stops and starts only the daemon, at the same address. Whatever service
// was running on it exits with it.
bool stop_daemon();
bool start_daemon();

const std::string &address();
// Whether the service's activation file is in place, none put aside, and no
// other activation file beside it.
bool service_installed();
// The stand-in's executable, as the bus starts it.
const std::string &stand_in_path();
// The command that runs this test binary again, or another program built
// with it: in a cross build, through the emulator that runs this one.
std::vector<std::string> self_command();
std::vector<std::string> target_command(const std::string &program);

// Makes the service unknown to the bus (no .service file) or known again;
// the bus reloads its configuration before these return.
void set_activatable(bool activatable);

// Makes the bus start @exec (a command line) for the service, or the
// stand-in again when @exec is empty; reloads before it returns.
bool set_service_exec(const std::string &exec);
// Makes the bus give up on an activated service that has not taken its name
// after @ms, or after 300 s when @ms is 0 (longer than a caller waits).
bool set_start_timeout(guint ms);
// Makes the bus refuse every call of @member in @interface to the service,
// or none when both are NULL; reloads before it returns. FALSE if the bus
// refused the configuration.
bool set_denied_call(const char *interface, const char *member);

// Whether anybody owns com.tolm.VirtualInput right now; nothing if the bus
// could not be asked, which a test must take for neither answer.
std::optional<bool> service_running();
// The process that owns com.tolm.VirtualInput, as the bus knows it; 0 if none.
guint32 service_pid();
// The process that owns @name, or 0.
guint32 owner_pid(const char *name);

// Messages that GLib logged in this process since the last call.
std::vector<std::string> take_log();

// Bytes in use on this process's heap; growth is what calls left behind.
size_t heap_in_use();
// Whether heap_in_use() means anything: not under ASan or valgrind, which
// keep memory of their own and find leaks on their own terms.
bool heap_is_measurable();
// The least the heap grew over @windows runs of @round. What is in flight on
// GDBus's worker thread when the heap is read (buffers, a message being
// read) is noise of a few tens of KB in any one run; a leak shows in every
// run, noise not. Where the heap is not measurable, @round runs once.
size_t least_heap_growth(int windows, const std::function<void()> &round);

} // namespace testbus

// Steers the stand-in over its own connection, so that the library's use
// of the system bus is left exactly as an application would have it.
namespace standin {

struct Call {
    std::string path, interface, member, signature, args;
    bool operator==(const Call &other) const
    {
        return path == other.path && interface == other.interface && member == other.member &&
               signature == other.signature && args == other.args;
    }
};

// Each returns TRUE when the stand-in took the setting. A call that
// reaches a stopped stand-in starts it.
bool reset();
bool set_max_ports(GVariant *value); // floating refs are taken
bool set_max_ports(guint value);
bool unset_max_ports();
bool set_get_reply(GVariant *reply); // a tuple: the whole reply
bool set_port_answer(gint port, gboolean answer);
bool set_port_error(gint port, const char *name, const char *message);
bool set_port_reply(gint port, GVariant *reply);
bool set_port_delay(gint port, guint ms);
bool set_port_exit(gint port);
// @method is "Activate" or "Deactivate".
bool set_port_method_answer(gint port, const char *method, gboolean answer);
bool set_port_method_error(gint port, const char *method, const char *name, const char *message);
bool queue_port_answer(gint port, const char *method, gboolean answer);
bool queue_port_error(gint port, const char *method, const char *name, const char *message);
bool set_max_ports_error(const char *name, const char *message); // "" for none
bool set_max_ports_delay(guint ms);
// "never-own", "exit-after-name", "exit-on-get-all", "not-installed" or "".
bool set_start_fault(const char *fault);
bool stop_answering();
std::vector<Call> calls();

struct LoggedCall {
    gint64 time;
    std::string sender, path, interface, member, answer;
};
std::vector<LoggedCall> call_log();
bool clear_calls();
// Asks the stand-in to exit and waits until the bus has seen it go.
bool quit();
// Waits until the bus has seen the stand-in go.
bool wait_gone();

} // namespace standin

// Captures this process's stdout and stderr while alive.
class OutputCapture {
public:
    OutputCapture()
    {
        fflush(stdout);
        fflush(stderr);
        fd_ = g_file_open_tmp("virtual-input-output-XXXXXX", &path_, nullptr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(fd_, 1);
        dup2(fd_, 2);
    }
    bool capturing() const { return fd_ >= 0; }
    std::string finish()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        close(fd_);
        g_autofree char *text = nullptr;
        g_file_get_contents(path_, &text, nullptr, nullptr);
        unlink(path_);
        g_free(path_);
        return text ? text : "";
    }

private:
    int fd_, saved_out_, saved_err_;
    char *path_ = nullptr;
};
