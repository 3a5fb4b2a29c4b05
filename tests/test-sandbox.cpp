// SPDX-License-Identifier: LGPL-2.1-or-later
// An application in a sandbox, as Flatpak runs it: its system bus is
// xdg-dbus-proxy --filter in front of the real one, and the manifest's
// permission for the service (--system-talk-name) is the proxy's --talk. What
// each function gives without a rule for the service, with --see and with
// --talk, the service running or started by the call, and what the service
// received.
#include "test-fixture.h"

#include "stand-in-interface.h"

#include <glib/gstdio.h>

#include <sys/prctl.h>
#include <unistd.h>

#ifndef XDG_DBUS_PROXY
#error "XDG_DBUS_PROXY must name xdg-dbus-proxy"
#endif
#ifndef CALL_EACH_PATH
#error "CALL_EACH_PATH must name the call-each program"
#endif

namespace {

// The filtering proxy, listening on a socket of its own, for as long as it
// lives; --fd tells when it is ready, and its closing stops the proxy.
class FilteringProxy {
public:
    explicit FilteringProxy(const char *rule)
    {
        g_autofree char *dir = g_dir_make_tmp("virtual-input-proxy-XXXXXX", nullptr);
        int ready[2];
        if (dir == nullptr || pipe(ready) != 0)
            return;
        dir_ = dir;
        socket_ = dir_ + "/bus";
        std::vector<const char *> argv = {XDG_DBUS_PROXY, "--fd=3", testbus::address().c_str(),
                                          socket_.c_str(), "--filter"};
        if (*rule != '\0')
            argv.push_back(rule);
        argv.push_back(nullptr);
        g_autoptr(GSubprocessLauncher) launcher =
            g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_take_fd(launcher, ready[1], 3);
        // It goes with the test, even when the test crashes.
        g_subprocess_launcher_set_child_setup(
            launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
        g_autoptr(GError) error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        if (process_ == nullptr) {
            ADD_FAILURE() << "cannot start xdg-dbus-proxy: " << error->message;
            close(ready[0]);
            return;
        }
        ready_ = ready[0];
        char byte;
        ok_ = read(ready_, &byte, 1) == 1;
    }
    ~FilteringProxy()
    {
        if (ready_ >= 0)
            close(ready_);
        if (process_ != nullptr) {
            g_subprocess_wait(process_, nullptr, nullptr);
            g_object_unref(process_);
        }
        if (!socket_.empty())
            g_unlink(socket_.c_str());
        if (!dir_.empty())
            g_rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    std::string address() const { return "unix:path=" + socket_; }

private:
    std::string dir_, socket_;
    GSubprocess *process_ = nullptr;
    int ready_ = -1;
    bool ok_ = false;
};

// What call-each prints when its system bus is @address.
std::string call_each(const std::string &address)
{
    std::vector<std::string> command = testbus::target_command(CALL_EACH_PATH);
    std::vector<char *> argv;
    for (std::string &arg : command)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    g_auto(GStrv) env =
        g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    g_autofree char *out = nullptr;
    int status = -1;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                      &status, &error))
        return std::string("cannot run call-each: ") + error->message;
    if (!g_spawn_check_wait_status(status, &error))
        return std::string("call-each: ") + error->message + "\n" + (out ? out : "");
    return out ? out : "";
}

enum class Service { Running, NotRunning };

struct Rule {
    const char *name, *option;
    Service service;
    // What each function gives: an error, or the answers the service gave.
    const char *error;
    bool reaches_service;
};

void PrintTo(const Rule &r, std::ostream *os)
{
    *os << r.name << (r.service == Service::Running ? ", running" : ", not running");
}

// The proxy's own ServiceUnknown has no text but the name, which tells it
// from the bus's "The name com.tolm.VirtualInput was not provided by any
// .service files". GIO's proxy finds no owner even with --see, and is
// refused the start.
constexpr char kHidden[] = "error g-dbus-error-quark 2 org.freedesktop.DBus.Error.ServiceUnknown: "
                           "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr char kSeen[] = "error g-dbus-error-quark 9 org.freedesktop.DBus.Error.AccessDenied: "
                         "Error calling StartServiceByName for com.tolm.VirtualInput: "
                         "org.freedesktop.DBus.Error.AccessDenied";

const Rule kRules[] = {
    {"no rule", "", Service::Running, kHidden, false},
    {"no rule", "", Service::NotRunning, kHidden, false},
    {"see", "--see=com.tolm.VirtualInput", Service::Running, kSeen, false},
    {"see", "--see=com.tolm.VirtualInput", Service::NotRunning, kSeen, false},
    {"talk", "--talk=com.tolm.VirtualInput", Service::Running, nullptr, true},
    {"talk", "--talk=com.tolm.VirtualInput", Service::NotRunning, nullptr, true},
    {"talk to another name", "--talk=com.tolm.Other", Service::Running, kHidden, false},
};

class Sandbox : public ServiceTest, public testing::WithParamInterface<Rule> {};

INSTANTIATE_TEST_SUITE_P(ProxyRules, Sandbox, testing::ValuesIn(kRules));

TEST_P(Sandbox, EachFunctionGivesWhatTheRuleAllows)
{
    const Rule &rule = GetParam();
    if (rule.service == Service::NotRunning) {
        ASSERT_TRUE(standin::quit());
    }
    FilteringProxy proxy(rule.option);
    ASSERT_TRUE(proxy.ok());

    std::string expected;
    for (const char *function : {"number_of_ports", "port_activate", "port_deactivate"})
        expected += std::string(function) + " " +
                    (rule.error                                 ? rule.error
                     : g_str_equal(function, "number_of_ports") ? "ok 8"
                                                                : "ok 1") +
                    "\n";
    EXPECT_EQ(call_each(proxy.address()), expected);

    // The call starts the service through the proxy only where it may talk
    // to it; elsewhere the service receives nothing.
    EXPECT_EQ(testbus::service_running(), rule.service == Service::Running || rule.reaches_service);
    std::vector<std::string> members;
    for (const standin::Call &call : standin::calls())
        if (call.member != "GetAll")
            members.push_back(call.path + " " + call.member);
    std::vector<std::string> received;
    if (rule.reaches_service)
        received = {"/com/tolm/VirtualInput Get", "/com/tolm/VirtualInput/Port/2 Activate",
                    "/com/tolm/VirtualInput/Port/2 Deactivate"};
    EXPECT_EQ(members, received);
}

} // namespace
