// SPDX-License-Identifier: LGPL-2.1-or-later
// The stand-in as applications' tests meet it: its control interface is the
// installed XML exactly, it refuses calls that are not in it the standard
// way, and its command line sets what it serves and what Reset goes back to.
#include "test-fixture.h"

#include "stand-in-interface.h"

#include <virtual-input.h>

#include <functional>
#include <regex>
#include <set>
#include <glib/gstdio.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#ifndef CONTROL_XML_PATH
#error "CONTROL_XML_PATH must name com.tolm.VirtualInputStandIn.Control.xml"
#endif

namespace {

constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";

// The XML as installed; the build tree's, unless the environment names it.
std::string control_xml_text()
{
    const char *path = g_getenv("VIRTUAL_INPUT_CONTROL_XML");
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path ? path : CONTROL_XML_PATH, &text, nullptr, nullptr))
        return "";
    return text;
}

// Calls the stand-in's control object on a connection of the test's own.
class ControlObject : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        connection_ = g_dbus_connection_new_for_address_sync(
            testbus::address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(connection_, nullptr);
    }
    void TearDown() override
    {
        if (connection_ != nullptr)
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_clear_object(&connection_);
        ServiceTest::TearDown();
    }
    // The reply, or NULL with the error's D-Bus name in *error_name.
    GVariant *call(const char *interface, const char *method, GVariant *args,
                   const char *reply_type, std::string *error_name = nullptr)
    {
        g_autoptr(GError) error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            connection_, service::kBusName, control::kPath, interface, method, args,
            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            &error);
        if (error_name != nullptr)
            *error_name = error ? remote_name(error) : "";
        else if (error != nullptr)
            ADD_FAILURE() << method << ": " << error->message;
        return reply;
    }

    GDBusConnection *connection_ = nullptr;
};

bool port_answer(gint port, gboolean *answer)
{
    g_autoptr(GError) error = nullptr;
    return virtual_input_port_activate(port, answer, &error);
}

std::string port_error(gint port)
{
    gboolean answer = kSentinel;
    g_autoptr(GError) error = nullptr;
    virtual_input_port_activate(port, &answer, &error);
    return error ? remote_name(error) : "";
}

guint port_count()
{
    guint n = kCountSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(virtual_input_number_of_ports(&n, &error)) << (error ? error->message : "");
    return n;
}

// --- The control interface ---------------------------------------------------

TEST_F(ControlObject, IntrospectionIsTheInstalledXml)
{
    std::string xml = control_xml_text();
    ASSERT_FALSE(xml.empty()) << "cannot read the interface's XML";
    g_autoptr(GVariant) reply =
        call(service::kIntrospectableInterface, "Introspect", nullptr, "(s)");
    ASSERT_NE(reply, nullptr);
    const char *served = nullptr;
    g_variant_get(reply, "(&s)", &served);
    EXPECT_EQ(served, xml);
}

// A well-formed value of each type the interface takes; for a string, one
// that the argument of that name takes.
GVariant *sample_of(const char *type, const char *name = "")
{
    if (g_str_equal(type, "s") && g_str_equal(name, "method"))
        return g_variant_new_string("Deactivate");
    if (g_str_equal(type, "s") && g_str_equal(name, "fault"))
        return g_variant_new_string("");
    if (g_str_equal(type, "i"))
        return g_variant_new_int32(5);
    if (g_str_equal(type, "u"))
        return g_variant_new_uint32(1);
    if (g_str_equal(type, "b"))
        return g_variant_new_boolean(FALSE);
    if (g_str_equal(type, "s"))
        return g_variant_new_string("com.example.Error.Sample");
    if (g_str_equal(type, "v"))
        return g_variant_new_variant(g_variant_new_uint32(8));
    if (g_str_equal(type, "av"))
        return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    return nullptr;
}

// Every method of the XML is served, takes the XML's arguments and answers
// with the XML's reply type; Quit, last, ends the stand-in.
TEST_F(ControlObject, EveryMethodOfTheXmlAnswersWithItsType)
{
    GDBusInterfaceInfo *info = control::interface_info();
    ASSERT_NE(info, nullptr);
    bool quit = false;
    for (int pass = 0; pass < 2; pass++)
        for (GDBusMethodInfo **m = info->methods; *m != nullptr; m++) {
            if (g_str_equal((*m)->name, "Quit") != (pass == 1))
                continue;
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
            for (GDBusArgInfo **arg = (*m)->in_args; arg && *arg; arg++) {
                GVariant *sample = sample_of((*arg)->signature, (*arg)->name);
                ASSERT_NE(sample, nullptr) << "no sample of type " << (*arg)->signature;
                g_variant_builder_add_value(&args, sample);
            }
            std::string reply_type = control::signature_of((*m)->out_args);
            g_autoptr(GVariant) reply = call(control::kInterface, (*m)->name,
                                             g_variant_builder_end(&args), reply_type.c_str());
            EXPECT_NE(reply, nullptr) << (*m)->name;
            quit = quit || pass == 1;
        }
    EXPECT_TRUE(quit);
    EXPECT_TRUE(standin::wait_gone());
}

struct BadCall {
    const char *what, *interface, *method, *args, *error;
};

void PrintTo(const BadCall &c, std::ostream *os)
{
    *os << c.what;
}

const BadCall kBadCalls[] = {
    {"a method the XML lacks", control::kInterface, "Frobnicate", "()", kUnknownMethod},
    {"another interface", "com.example.Other", "Reset", "()", kUnknownMethod},
    {"arguments of another type", control::kInterface, "SetPortAnswer", "(2, 'no')", kInvalidArgs},
    {"too few arguments", control::kInterface, "SetPortAnswer", "(2,)", kInvalidArgs},
    {"no arguments where some are due", control::kInterface, "SetPortDelay", "()", kInvalidArgs},
    {"arguments where none are due", control::kInterface, "Reset", "(1,)", kInvalidArgs},
    {"no D-Bus error name", control::kInterface, "SetPortError", "(2, 'busy', 'Busy')",
     kInvalidArgs},
};

class ControlBadCall : public ControlObject, public testing::WithParamInterface<BadCall> {};

INSTANTIATE_TEST_SUITE_P(Calls, ControlBadCall, testing::ValuesIn(kBadCalls));

TEST_P(ControlBadCall, FailsTheStandardWayAndChangesNothing)
{
    ASSERT_TRUE(standin::set_port_answer(2, FALSE));
    std::string error;
    g_autoptr(GVariant) reply = call(GetParam().interface, GetParam().method,
                                     g_variant_new_parsed(GetParam().args), nullptr, &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(error, GetParam().error);
    gboolean answer = kSentinel;
    EXPECT_TRUE(port_answer(2, &answer));
    EXPECT_EQ(answer, FALSE);
}

// What a proxy (GetAll as it sets up), gdbus introspect and peers ask.
TEST_F(ControlObject, AnswersTheStandardInterfaces)
{
    g_autoptr(GVariant) all = call(service::kPropertiesInterface, "GetAll",
                                   g_variant_new("(s)", control::kInterface), "(a{sv})");
    ASSERT_NE(all, nullptr);
    g_autoptr(GVariant) properties = g_variant_get_child_value(all, 0);
    EXPECT_EQ(g_variant_n_children(properties), 0u);
    g_autoptr(GVariant) ping = call(service::kPeerInterface, "Ping", nullptr, "()");
    EXPECT_NE(ping, nullptr);
    EXPECT_TRUE(standin::calls().empty());
}

TEST_F(ControlObject, ClearCallsForgetsTheCallsAndKeepsTheSettings)
{
    ASSERT_TRUE(standin::set_port_answer(2, FALSE));
    gboolean answer = kSentinel;
    ASSERT_TRUE(port_answer(2, &answer));
    ASSERT_FALSE(standin::calls().empty());
    ASSERT_TRUE(standin::clear_calls());
    EXPECT_TRUE(standin::calls().empty());
    ASSERT_TRUE(port_answer(2, &answer));
    EXPECT_EQ(answer, FALSE);
    auto calls = standin::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().member, service::kActivate);
}

// Of a port's answer, error and reply, the last one set is what it gives.
struct Settings {
    const char *what;
    std::vector<std::function<bool()>> steps;
    const char *error; // the D-Bus name the call fails with, or NULL
    gboolean answer; // otherwise
};

void PrintTo(const Settings &s, std::ostream *os)
{
    *os << s.what;
}

constexpr char kBusy[] = "com.example.Error.Busy";
bool answer_false()
{
    return standin::set_port_answer(2, FALSE);
}
bool answer_true()
{
    return standin::set_port_answer(2, TRUE);
}
bool busy()
{
    return standin::set_port_error(2, kBusy, "Busy");
}
bool reply_false()
{
    return standin::set_port_reply(2, g_variant_new_parsed("(false,)"));
}
bool reply_of_int()
{
    return standin::set_port_reply(2, g_variant_new_parsed("(int32 1,)"));
}

const Settings kSettings[] = {
    {"an error, then an answer", {busy, answer_false}, nullptr, FALSE},
    {"a reply, then an answer", {reply_of_int, answer_true}, nullptr, TRUE},
    {"an answer, then an error", {answer_false, busy}, kBusy, FALSE},
    {"a reply, then an error", {reply_of_int, busy}, kBusy, FALSE},
    {"an error, then a reply", {busy, reply_false}, nullptr, FALSE},
};

class LastSetting : public ServiceTest, public testing::WithParamInterface<Settings> {};

INSTANTIATE_TEST_SUITE_P(Ports, LastSetting, testing::ValuesIn(kSettings));

TEST_P(LastSetting, IsWhatThePortGives)
{
    for (const auto &step : GetParam().steps)
        ASSERT_TRUE(step());
    if (GetParam().error != nullptr) {
        EXPECT_EQ(port_error(2), GetParam().error);
    } else {
        gboolean answer = kSentinel;
        EXPECT_TRUE(port_answer(2, &answer));
        EXPECT_EQ(answer, GetParam().answer);
    }
}

// --- Start-up faults, set per test --------------------------------------------

struct StartFault {
    const char *fault;
    bool killed; // the instance asked is killed, not told to quit
    bool short_start_timeout; // the bus's, else longer than the caller's
    std::set<std::string> first; // what the next start's first call may give
};

void PrintTo(const StartFault &f, std::ostream *os)
{
    *os << f.fault << (f.killed ? ", the instance killed" : ", the instance quits");
}

// The bus counts each start of the stand-in in a file.
class StartFaults : public ServiceTest, public testing::WithParamInterface<StartFault> {
protected:
    void SetUp() override
    {
        dir_ = g_dir_make_tmp("virtual-input-starts-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        starts_ = std::string(dir_) + "/starts";
        ASSERT_TRUE(standin::quit());
        ASSERT_TRUE(testbus::set_service_exec("/bin/sh -c 'echo >> " + starts_ + "; exec " +
                                              testbus::stand_in_path() + "'"));
        gint64 started = g_get_monotonic_time();
        ServiceTest::SetUp();
        start_ms_ = (g_get_monotonic_time() - started) / 1000;
    }
    void TearDown() override
    {
        EXPECT_TRUE(standin::reset());
        EXPECT_TRUE(testbus::set_start_timeout(0));
        EXPECT_TRUE(testbus::set_service_exec(""));
        g_unlink(starts_.c_str());
        g_rmdir(dir_);
        g_free(dir_);
        ServiceTest::TearDown();
    }
    size_t starts()
    {
        g_autofree char *text = nullptr;
        if (!g_file_get_contents(starts_.c_str(), &text, nullptr, nullptr))
            return 0;
        return std::count(text, text + strlen(text), '\n');
    }
    // The bus's start time-out for a faulty start: well past a start that
    // serves on this machine (SetUp's), so that the instance has taken
    // its fault before the bus gives up on it and kills it, or else the
    // next start would take it; and short of the caller's 25 s.
    guint short_start_timeout() const
    {
        return static_cast<guint>(std::clamp<gint64>(10 * start_ms_, 300, 15000));
    }
    char *dir_ = nullptr;
    std::string starts_;
    gint64 start_ms_ = 0;
};

const StartFault kStartFaults[] = {
    // The bus gives up on the instance that never takes the name.
    {"never-own", false, true, {"org.freedesktop.DBus.Error.TimedOut"}},
    // GIO may find the instance's name before it goes, or else starts the
    // next instance, which serves.
    {"exit-after-name", true, false, {"org.freedesktop.DBus.Error.ServiceUnknown", "8"}},
    {"exit-on-get-all", false, false, {"org.freedesktop.DBus.Error.ServiceUnknown"}},
    {"exit-on-get-all", true, false, {"org.freedesktop.DBus.Error.ServiceUnknown"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, StartFaults, testing::ValuesIn(kStartFaults));

// The fault outlives the instance that was asked, however it ends, and
// holds for one start; the other settings go with the instance.
TEST_P(StartFaults, TheNextStartFailsOnceAndTheOneAfterServes)
{
    ASSERT_TRUE(standin::set_port_answer(1, FALSE));
    ASSERT_TRUE(standin::set_start_fault(GetParam().fault));
    EXPECT_EQ(port_count(), 8u) << "the instance asked serves on";
    ASSERT_EQ(starts(), 1u);
    if (GetParam().killed) {
        guint32 pid = testbus::service_pid();
        ASSERT_NE(pid, 0u);
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        ASSERT_TRUE(standin::wait_gone());
    } else
        ASSERT_TRUE(standin::quit());

    // The bus's short start time-out holds for the faulty start alone.
    if (GetParam().short_start_timeout) {
        ASSERT_TRUE(testbus::set_start_timeout(short_start_timeout()));
    }
    guint n = kCountSentinel;
    g_autoptr(GError) error = nullptr;
    bool ok = virtual_input_number_of_ports(&n, &error);
    ASSERT_TRUE(testbus::set_start_timeout(0));
    std::string got = ok ? std::to_string(n) : remote_name(error);
    EXPECT_EQ(GetParam().first.count(got), 1u) << got << (error ? error->message : "");
    if (!ok) {
        EXPECT_EQ(n, kCountSentinel);
    }
    EXPECT_EQ(port_count(), 8u);
    gboolean answer = kSentinel;
    EXPECT_TRUE(port_answer(1, &answer));
    EXPECT_TRUE(answer) << "a setting of the instance before outlived it";
    EXPECT_EQ(starts(), 3u) << "one start with the fault, then one that serves";
}

// Not installed, at once: every call fails as it does where the bus has no
// activation file, until Reset() puts it back.
TEST_F(ControlObject, NotInstalledUntilReset)
{
    ASSERT_TRUE(standin::set_start_fault("not-installed"));
    for (int round = 0; round < 2; round++) {
        guint n = kCountSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(virtual_input_number_of_ports(&n, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
            << error->message;
        EXPECT_TRUE(g_str_has_suffix(error->message, "was not provided by any .service files"))
            << error->message;
        EXPECT_EQ(port_error(2), "org.freedesktop.DBus.Error.ServiceUnknown");
    }
    EXPECT_EQ(testbus::service_running(), false);
    ASSERT_TRUE(standin::reset());
    EXPECT_EQ(port_count(), 8u);
    // Quit puts it back as well.
    ASSERT_TRUE(standin::set_start_fault("not-installed"));
    ASSERT_TRUE(standin::quit());
    EXPECT_EQ(port_count(), 8u);
}

// --- What a fault leaves behind, by how the instance ends ----------------------

// Whether the process is gone, or a zombie that nobody waited for yet.
bool process_ended(guint32 pid)
{
    g_autofree char *stat = nullptr;
    g_autofree char *path = g_strdup_printf("/proc/%u/stat", pid);
    if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return true;
    const char *end = strrchr(stat, ')');
    return end == nullptr || g_str_has_prefix(end, ") Z");
}

bool wait_ended(guint32 pid)
{
    for (int i = 0; i < 5000 && !process_ended(pid); i++)
        g_usleep(1000);
    return process_ended(pid);
}

// Until the bus has seen the owner of @name go.
bool wait_unowned(const char *name)
{
    for (int i = 0; i < 5000 && testbus::owner_pid(name) != 0; i++)
        g_usleep(1000);
    return testbus::owner_pid(name) == 0;
}

enum class End { Signal, Killed, BusClosed, Quit, PortExit };

struct Ending {
    const char *name;
    End end;
    int signal;
};

void PrintTo(const Ending &e, std::ostream *os)
{
    *os << e.name;
}

// Each case on an instance that the bus started by its own activation file,
// which names the file for "not-installed".
class InstanceEnds : public ServiceTest, public testing::WithParamInterface<Ending> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standin::quit());
        ServiceTest::SetUp();
    }
};

const Ending kEndings[] = {
    {"Sigterm", End::Signal, SIGTERM}, {"Sigint", End::Signal, SIGINT},
    {"Sighup", End::Signal, SIGHUP},   {"Sigkill", End::Killed, SIGKILL},
    {"BusClosed", End::BusClosed, 0},  {"Quit", End::Quit, 0},
    {"SetPortExit", End::PortExit, 0},
};

// A port's call to the instance that is not installed, by the control name:
// it exits instead of answering.
bool call_exiting_port(gint port)
{
    g_autoptr(GDBusConnection) c = g_dbus_connection_new_for_address_sync(
        testbus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr || !standin::set_port_exit(port))
        return false;
    g_autofree char *path = g_strdup_printf("%s%d", service::kPortPathPrefix, port);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        c, control::kBusName, path, service::kPortInterface, service::kActivate, nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    return reply == nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

INSTANTIATE_TEST_SUITE_P(Ends, InstanceEnds, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending> &info) {
                             return std::string(info.param.name);
                         });

// "not-installed" ends with the instance however it ends; a killed one's is
// undone by the next instance, which the bus starts by the control name for
// a test's Reset().
TEST_P(InstanceEnds, NotInstalledEndsWithTheInstance)
{
    ASSERT_TRUE(standin::set_start_fault("not-installed"));
    ASSERT_FALSE(testbus::service_installed());
    guint32 pid = testbus::owner_pid(control::kBusName);
    ASSERT_NE(pid, 0u);
    switch (GetParam().end) {
    case End::Signal:
    case End::Killed:
        ASSERT_EQ(kill(static_cast<pid_t>(pid), GetParam().signal), 0);
        break;
    case End::BusClosed:
        ASSERT_TRUE(testbus::stop_daemon());
        break;
    case End::Quit:
        ASSERT_TRUE(standin::quit());
        break;
    case End::PortExit:
        ASSERT_TRUE(call_exiting_port(1));
        break;
    }
    ASSERT_TRUE(wait_ended(pid));
    if (GetParam().end == End::BusClosed) {
        ASSERT_TRUE(testbus::start_daemon());
    }
    ASSERT_TRUE(wait_unowned(control::kBusName));
    if (GetParam().end == End::Killed) {
        EXPECT_FALSE(testbus::service_installed()) << "nothing ran after the KILL";
        ASSERT_TRUE(standin::reset()) << "no instance for the control name";
    }
    EXPECT_TRUE(testbus::service_installed());
    EXPECT_EQ(port_count(), 8u);
    EXPECT_EQ(port_error(2), "");
}

// Reset() on the instance that took a start fault clears it: a fixture's
// Reset() before each test leaves no fault for the test.
TEST_F(ControlObject, ResetClearsTheStartFaultTheInstanceTook)
{
    ASSERT_TRUE(standin::set_start_fault("exit-on-get-all"));
    ASSERT_TRUE(standin::quit());
    ASSERT_TRUE(standin::reset());
    guint32 pid = testbus::service_pid();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(port_count(), 8u);
    EXPECT_EQ(port_error(1), "");
    EXPECT_EQ(testbus::service_pid(), pid) << "the instance exited";
}

// Read from a file, the lines that name @member.
std::vector<std::string> lines_with(const std::string &file, const std::string &member)
{
    std::vector<std::string> found;
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr))
        return found;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (char **line = lines; *line; line++)
        if (g_str_has_suffix(*line, member.c_str()) || strstr(*line, (member + " ").c_str()))
            found.push_back(*line);
    return found;
}

// exit-on-get-all: a GetAll of the control object, as a test's own proxy
// sends it, is answered and leaves the fault for the application; the
// library's GetAll, logged first, is what the instance exits on.
TEST_F(ControlObject, ExitOnGetAllActsOnlyOnTheServicesOwnGetAll)
{
    // The bus starts the stand-in with a call log until the test ends, however
    // it ends.
    struct CallLog {
        char *dir = g_dir_make_tmp("virtual-input-log-XXXXXX", nullptr);
        std::string file = std::string(dir ? dir : "") + "/calls";
        ~CallLog()
        {
            testbus::set_service_exec("");
            g_unlink(file.c_str());
            if (dir != nullptr)
                g_rmdir(dir);
            g_free(dir);
        }
    } call_log;
    ASSERT_NE(call_log.dir, nullptr);
    const std::string &log = call_log.file;
    ASSERT_TRUE(testbus::set_service_exec(testbus::stand_in_path() + " --call-log=" + log));
    ASSERT_TRUE(standin::quit());
    ASSERT_TRUE(standin::set_start_fault("exit-on-get-all"));
    ASSERT_TRUE(standin::quit());

    // Its own interface, and one it does not have, as a proxy made for the
    // wrong interface asks.
    const char *other_interfaces[] = {control::kInterface, service::kPortInterface};
    guint32 pid = 0;
    for (const char *interface : other_interfaces) {
        std::string error_name;
        g_autoptr(GVariant) props = call(service::kPropertiesInterface, "GetAll",
                                         g_variant_new("(s)", interface), nullptr, &error_name);
        EXPECT_TRUE(error_name == "" || error_name == kInvalidArgs)
            << interface << ": " << error_name;
        if (pid == 0)
            pid = testbus::service_pid();
        EXPECT_EQ(testbus::service_pid(), pid) << "it exited on a GetAll of " << interface;
    }
    ASSERT_NE(pid, 0u);
    guint n = kCountSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_number_of_ports(&n, &error));
    EXPECT_EQ(error ? remote_name(error) : "", "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(n, kCountSentinel);
    EXPECT_TRUE(wait_ended(pid));
    std::vector<std::string> get_alls = lines_with(log, "GetAll");
    ASSERT_EQ(get_alls.size(), 1u) << log_text(get_alls);
    EXPECT_NE(get_alls[0].find(" received "), std::string::npos) << get_alls[0];
    EXPECT_NE(get_alls[0].find(std::string(" ") + service::kRootPath + " "), std::string::npos)
        << get_alls[0];

    // Whatever started after it had the call log's command line.
    EXPECT_TRUE(testbus::set_service_exec(""));
    EXPECT_TRUE(standin::quit());
    EXPECT_EQ(port_count(), 8u);
}

struct RefusedFault {
    const char *what, *fault, *error;
};

void PrintTo(const RefusedFault &f, std::ostream *os)
{
    *os << f.what;
}

class RefusedStartFault : public ControlObject, public testing::WithParamInterface<RefusedFault> {};

const RefusedFault kRefusedFaults[] = {
    {"AnUnknownFault", "crash", kInvalidArgs},
    {"NotInstalledWithoutTheActivationFile", "not-installed",
     "org.freedesktop.DBus.Error.NotSupported"},
};

INSTANTIATE_TEST_SUITE_P(Faults, RefusedStartFault, testing::ValuesIn(kRefusedFaults),
                         [](const testing::TestParamInfo<RefusedFault> &info) {
                             return std::string(info.param.what);
                         });

TEST_P(RefusedStartFault, FailsAndChangesNothing)
{
    // Started without --service-file.
    ASSERT_TRUE(standin::quit());
    ASSERT_TRUE(testbus::set_service_exec(testbus::stand_in_path()));
    std::string error;
    g_autoptr(GVariant) reply = call(control::kInterface, "SetStartFault",
                                     g_variant_new("(s)", GetParam().fault), "()", &error);
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(port_count(), 8u);
    ASSERT_TRUE(standin::quit());
    EXPECT_TRUE(testbus::set_service_exec(""));
    EXPECT_EQ(port_count(), 8u);
}

// --- The command line ----------------------------------------------------------

struct StartOptions {
    const char *options;
    guint max_ports;
    gboolean answer;
};

void PrintTo(const StartOptions &o, std::ostream *os)
{
    *os << "'" << o.options << "'";
}

const StartOptions kStartOptions[] = {
    {"", 8, TRUE},
    {"--max-ports=3", 3, TRUE},
    {"--answer=false", 8, FALSE},
    {"--max-ports=0 --answer=false", 0, FALSE},
    {"--answer=true --max-ports=4294967295", G_MAXUINT32, TRUE},
};

class StartedWith : public ServiceTest, public testing::WithParamInterface<StartOptions> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(standin::quit());
        std::string options = GetParam().options;
        ASSERT_TRUE(testbus::set_service_exec(testbus::stand_in_path() +
                                              (options.empty() ? "" : " " + options)));
        ServiceTest::SetUp();
    }
    void TearDown() override
    {
        EXPECT_TRUE(standin::quit());
        EXPECT_TRUE(testbus::set_service_exec(""));
        ServiceTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Options, StartedWith, testing::ValuesIn(kStartOptions));

// What the options set up is what it serves, and what Reset goes back to.
TEST_P(StartedWith, ServesItsOptionsUntilToldOtherwiseAndResetsToThem)
{
    const guint max_ports = GetParam().max_ports;
    const gboolean answer = GetParam().answer;
    // A port beyond MaxPorts that a test names answers as the others do.
    const gint named = max_ports < 100 ? 100 : 1;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "as started" : "after Reset");
        EXPECT_EQ(port_count(), max_ports);
        gboolean got = kSentinel;
        if (max_ports > 0) {
            EXPECT_TRUE(port_answer(0, &got));
            EXPECT_EQ(got, answer);
        }
        if (max_ports < G_MAXINT) {
            EXPECT_EQ(port_error(static_cast<gint>(max_ports)), kUnknownObject);
        }

        ASSERT_TRUE(standin::set_port_delay(named, 0));
        EXPECT_TRUE(port_answer(named, &got));
        EXPECT_EQ(got, answer);

        ASSERT_TRUE(standin::set_max_ports(2u));
        ASSERT_TRUE(standin::set_port_answer(0, !answer));
        ASSERT_TRUE(standin::reset());
        if (max_ports < 100) {
            EXPECT_EQ(port_error(named), kUnknownObject);
        }
    }
}

struct BadCommandLine {
    const char *args, *message;
};

void PrintTo(const BadCommandLine &c, std::ostream *os)
{
    *os << "'" << c.args << "'";
}

const BadCommandLine kBadCommandLines[] = {
    {"--max-ports=-1", "--max-ports takes a number from 0 to 4294967295, not '-1'"},
    {"--max-ports=4294967296", "--max-ports takes a number from 0 to 4294967295, not '4294967296'"},
    {"--max-ports=", "--max-ports takes a number from 0 to 4294967295, not ''"},
    {"--max-ports=8x", "--max-ports takes a number from 0 to 4294967295, not '8x'"},
    {"--answer=yes", "--answer takes true or false, not 'yes'"},
    {"--answer=TRUE", "--answer takes true or false, not 'TRUE'"},
    {"--call-log=/nonexistent/log", "cannot open /nonexistent/log: No such file or directory"},
    {"--call-log=", "cannot open : No such file or directory"},
    {"--frobnicate", "Unknown option --frobnicate"},
    {"port", "unexpected argument 'port'"},
    {"--never-own --exit-on-get-all",
     "--never-own, --exit-after-name and --exit-on-get-all exclude each other"},
};

class StandInCommandLine : public testing::TestWithParam<BadCommandLine> {};

INSTANTIATE_TEST_SUITE_P(Refused, StandInCommandLine, testing::ValuesIn(kBadCommandLines));

// Runs the stand-in with @args and no bus to reach; returns its wait status.
int run_stand_in(const char *args, std::string *out, std::string *err)
{
    g_auto(GStrv) argv = nullptr;
    std::string command = testbus::stand_in_path() + " " + args;
    if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr))
        return -1;
    g_auto(GStrv) env = g_environ_setenv(g_get_environ(), "LC_ALL", "C", TRUE);
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);
    env = g_environ_unsetenv(env, "DBUS_STARTER_ADDRESS");
    g_autofree char *stdout_text = nullptr, *stderr_text = nullptr;
    int status = -1;
    if (!g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &stdout_text,
                      &stderr_text, &status, nullptr))
        return -1;
    *out = stdout_text;
    *err = stderr_text;
    return status;
}

TEST_P(StandInCommandLine, ExitsWithStatus2AndSaysWhy)
{
    std::string out, err;
    int status = run_stand_in(GetParam().args, &out, &err);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(err, std::string("virtual-input-stand-in: ") + GetParam().message + "\n");
    EXPECT_EQ(out, "");
}

// The manual page, which the build tree has uncompressed, gives every
// option that --help lists.
TEST(StandInManual, GivesEveryOptionOfTheHelp)
{
    std::string out, err;
    int status = run_stand_in("--help", &out, &err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    g_autofree char *page = nullptr;
    ASSERT_TRUE(g_file_get_contents(STAND_IN_MAN_PAGE, &page, nullptr, nullptr));
    std::string text = std::regex_replace(std::string(page), std::regex(R"(\\-)"), "-");

    std::set<std::string> options;
    std::regex option(R"(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), option);
         it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    EXPECT_GT(options.size(), 5u) << out;
    for (const std::string &o : options)
        EXPECT_NE(text.find(o), std::string::npos) << o << " is not in " << STAND_IN_MAN_PAGE;
}

} // namespace
