// SPDX-License-Identifier: LGPL-2.1-or-later
// The library against a real dbus-daemon and the stand-in service.
#include "stand-in-interface.h"
#include "test-fixture.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string port_path(gint port)
{
    return std::string(service::kPortPathPrefix) + std::to_string(port);
}

// Adds nothing to ServiceTest but a suite name of its own; the fixtures below derive from it, so
// they share its set-up and tear-down.
class Client : public ServiceTest {};

using PortFunction = gboolean (*)(gint, gboolean *, GError **);
struct PortMethod {
    const char *member;
    PortFunction call;
};
// Keep two entries here: ManyThreadsAtOnceGetTheirOwnAnswers indexes this table with i % 2.
const PortMethod kPortMethods[] = {
    {service::kActivate, virtual_input_port_activate},
    {service::kDeactivate, virtual_input_port_deactivate},
};

// A failing case names itself, not its bytes.
void PrintTo(const PortMethod &method, std::ostream *os)
{
    *os << method.member;
}

// The twins, Activate and Deactivate, behave alike in every test below.
class Port : public Client, public testing::WithParamInterface<PortMethod> {
protected:
    gboolean call(gint port, gboolean *result, GError **error)
    {
        return GetParam().call(port, result, error);
    }
    // The whole log one successful call must leave, in order. Tests compare it with
    // standin::calls() for equality, so an extra, missing or swapped call fails them. That works
    // only when the log was empty before the call and the control calls that arrange a test are
    // not logged.
    std::vector<standin::Call> expected_calls(gint port)
    {
        std::string path = port_path(port);
        return {
            {path, service::kPropertiesInterface, "GetAll", "s", "('com.tolm.VirtualInput.Port',)"},
            {path, service::kPortInterface, GetParam().member, "", "()"},
        };
    }
};

INSTANTIATE_TEST_SUITE_P(Twins, Port, testing::ValuesIn(kPortMethods),
                         [](const testing::TestParamInfo<PortMethod> &info) {
                             // The member name becomes the test's suffix in place of an index.
                             // GoogleTest wants such names unique and made of letters, digits and
                             // underscores, which a new table entry has to respect.
                             return std::string(info.param.member);
                         });

TEST_P(Port, HandsOnTheServiceAnswerUnchanged)
{
    // The element type is spelled out because GLib's TRUE is a negation, hence a bool in C++,
    // while FALSE is an int; a bare brace list of the two would not deduce.
    for (gboolean answer : std::initializer_list<gboolean>{TRUE, FALSE}) {
        ASSERT_TRUE(standin::reset());
        ASSERT_TRUE(standin::set_port_answer(3, answer));
        // Starting from the sentinel proves that the function wrote the result. Starting from
        // FALSE, an untouched result would pass the FALSE round.
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(call(3, &result, &error));
        // Reading error->message is fine here: GoogleTest evaluates the streamed text only when
        // the check fails, and then error is not null.
        EXPECT_EQ(error, nullptr) << error->message;
        EXPECT_EQ(result, answer);
        // One proxy set-up (GIO loads the properties) and one method call.
        EXPECT_EQ(standin::calls(), expected_calls(3));
    }
}

TEST_P(Port, SendsThePortNumberInDecimal)
{
    // Zero, one digit, two digits and the largest gint, 2147483647. All but 0 and 7 lie beyond the
    // eight ports served by default; giving a port an answer is what makes it exist.
    for (gint port : {0, 7, 10, G_MAXINT}) {
        ASSERT_TRUE(standin::reset());
        // FALSE, since an untouched port answers TRUE: the result then shows that the call reached
        // the very port set here.
        ASSERT_TRUE(standin::set_port_answer(port, FALSE));
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(call(port, &result, &error)) << port;
        EXPECT_EQ(result, FALSE);
        EXPECT_EQ(standin::calls(), expected_calls(port)) << port;
    }
}

TEST_P(Port, RefusesNegativePortsWithoutCallingTheBus)
{
    // G_MININT is the edge case: it has no positive counterpart, so code that negated the port to
    // check or print it would overflow.
    for (gint port : {-1, -42, G_MININT}) {
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(call(port, &result, &error));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
        // The message has to name the offending number, sign included, such as "Port -42".
        EXPECT_NE(std::string(error->message).find("Port " + std::to_string(port)),
                  std::string::npos)
            << error->message;
        EXPECT_EQ(result, kSentinel);
        EXPECT_FALSE(call(port, &result, nullptr));
        EXPECT_EQ(result, kSentinel);
    }
    // After six refused calls, two for each port, not even the GetAll of a proxy set-up may be in
    // the log, so the refusal must come before any proxy is made.
    EXPECT_TRUE(standin::calls().empty());
}

TEST_P(Port, AcceptsANullResult)
{
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(call(1, nullptr, &error));
    EXPECT_EQ(error, nullptr);
}

TEST_P(Port, AsksTheServiceOnEveryCall)
{
    gboolean result = kSentinel;
    ASSERT_TRUE(standin::set_port_answer(2, TRUE));
    EXPECT_TRUE(call(2, &result, nullptr));
    EXPECT_EQ(result, TRUE);
    // Flipping the answer between two calls on one port exposes a cached result: it would still be
    // TRUE.
    ASSERT_TRUE(standin::set_port_answer(2, FALSE));
    EXPECT_TRUE(call(2, &result, nullptr));
    EXPECT_EQ(result, FALSE);

    // The full sequence must appear twice, GetAll included, so the second call sets up its proxy
    // afresh. A library change that kept proxies between calls would fail here even with right
    // answers.
    auto once = expected_calls(2);
    std::vector<standin::Call> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(standin::calls(), twice);
}

// A failing service, and what the caller must get for it.
struct PortFailure {
    const char *name;
    gint port;
    void (*arrange)(gint port);
    GQuark domain; // 0: a remote error, named by remote_name
    gint code;
    const char *remote_name;
    const char *message; // a part of the message that must be there
};

// NoSuchObject arranges nothing: the default ports are 0 to 7, so port 100 has no object as long
// as no test setting names it. The other rows use ports that would answer normally, so their
// failure can come only from what they arrange.
const PortFailure kPortFailures[] = {
    {"NoSuchObject", 100, [](gint) {}, 0, 0, "org.freedesktop.DBus.Error.UnknownObject",
     "/com/tolm/VirtualInput/Port/100"},
    {"ErrorReply", 2,
     [](gint p) { standin::set_port_error(p, "com.tolm.VirtualInput.Error.Busy", "Port is busy"); },
     0, 0, "com.tolm.VirtualInput.Error.Busy", "Port is busy"},
    {"ServiceExitsBeforeAnswering", 4, [](gint p) { standin::set_port_exit(p); }, 0, 0,
     "org.freedesktop.DBus.Error.NoReply", ""},
    {"ServiceExitsWhileTheCallWaits", 5,
     [](gint p) {
         // The delay holds the call open before the exit takes effect, so the caller is already
         // waiting when the service goes. The bus then answers in its place with NoReply.
         standin::set_port_delay(p, 200);
         standin::set_port_exit(p);
     },
     0, 0, "org.freedesktop.DBus.Error.NoReply", ""},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const PortFailure &failure, std::ostream *os)
{
    *os << failure.name << " (port " << failure.port << ", expecting " << failure.remote_name
        << ")";
}

class PortFailures : public Client,
                     public testing::WithParamInterface<std::tuple<PortMethod, PortFailure>> {};

// Combine crosses both methods with all four failures, eight tests in all, named like
// Activate_ErrorReply.
INSTANTIATE_TEST_SUITE_P(
    Twins, PortFailures,
    testing::Combine(testing::ValuesIn(kPortMethods), testing::ValuesIn(kPortFailures)),
    [](const testing::TestParamInfo<std::tuple<PortMethod, PortFailure>> &info) {
        return std::string(std::get<0>(info.param).member) + "_" + std::get<1>(info.param).name;
    });

TEST_P(PortFailures, ReportFalseWithTheErrorAndLeaveTheResult)
{
    const PortMethod &method = std::get<0>(GetParam());
    const PortFailure &failure = std::get<1>(GetParam());

    // Once with an error location, once without.
    for (bool want_error : {true, false}) {
        // Both passes need this: in the exit rows the first pass has ended the service and its
        // settings with it, so the second starts from defaults and arranges the failure again.
        ASSERT_TRUE(standin::reset());
        failure.arrange(failure.port);
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(method.call(failure.port, &result, want_error ? &error : nullptr));
        // On failure the out value must stay as the caller left it, whether or not an error
        // location was given.
        EXPECT_EQ(result, kSentinel);
        if (!want_error)
            continue;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(remote_name(error), failure.remote_name) << error->message;
        EXPECT_NE(std::string(error->message).find(failure.message), std::string::npos)
            << error->message;
    }
}

// Replies of the wrong type are refused, never half-unpacked.
struct WrongReply {
    const char *name;
    const char *reply; // GVariant text format
    const char *type;
};

// Several rows carry a true boolean somewhere: first of two, boxed, in an array or in a nested
// tuple. Only a check of the complete type against (b) refuses them all; one that looked at the
// first child alone would let TwoBooleans through.
const WrongReply kWrongPortReplies[] = {
    {"Int", "(int32 1,)", "(i)"},
    {"Empty", "@() ()", "()"},
    {"TwoBooleans", "(true, false)", "(bb)"},
    {"String", "('true',)", "(s)"},
    {"BoxedBoolean", "(<true>,)", "(v)"},
    {"ArrayOfBooleans", "([true],)", "(ab)"},
    {"NestedTuple", "((true,),)", "((b))"},
};

void PrintTo(const WrongReply &wrong, std::ostream *os)
{
    *os << wrong.name << " (reply " << wrong.reply << ")";
}

class PortWrongReply : public Client,
                       public testing::WithParamInterface<std::tuple<PortMethod, WrongReply>> {};

INSTANTIATE_TEST_SUITE_P(
    Twins, PortWrongReply,
    testing::Combine(testing::ValuesIn(kPortMethods), testing::ValuesIn(kWrongPortReplies)),
    [](const testing::TestParamInfo<std::tuple<PortMethod, WrongReply>> &info) {
        return std::string(std::get<0>(info.param).member) + "_" + std::get<1>(info.param).name;
    });

TEST_P(PortWrongReply, IsAnInvalidArgumentError)
{
    const PortMethod &method = std::get<0>(GetParam());
    const WrongReply &wrong = std::get<1>(GetParam());
    ASSERT_TRUE(standin::set_port_reply(1, g_variant_new_parsed(wrong.reply)));

    gboolean result = kSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(method.call(1, &result, &error));
    EXPECT_EQ(result, kSentinel);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
    // The message names the full reply type, tuple brackets included. For Int and Activate it
    // reads: Method 'Activate' returned type '(i)', but expected '(b)'.
    std::string expected = std::string("Method '") + method.member + "' returned type '" +
                           wrong.type + "', but expected '(b)'";
    EXPECT_EQ(error->message, expected);
}

class Count : public Client {};

TEST_F(Count, HandsOnEveryUnsignedValue)
{
    // 0 is a valid count, not a failure. 0x80000000 is the first value that a signed 32-bit
    // integer cannot hold, and G_MAXUINT32 would read as -1 there, so the top two catch a signed
    // detour.
    for (guint value : {0u, 1u, 8u, 0x80000000u, G_MAXUINT32}) {
        ASSERT_TRUE(standin::reset());
        ASSERT_TRUE(standin::set_max_ports(value));
        guint n_ports = kCountSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, &error)) << value;
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(n_ports, value);
        // The proxy is made for the Properties interface itself, which is why GetAll asks about
        // that name. The count comes from the explicit Get that follows, not from properties the
        // proxy has loaded.
        std::vector<standin::Call> expected = {
            {service::kRootPath, service::kPropertiesInterface, "GetAll", "s",
             "('org.freedesktop.DBus.Properties',)"},
            {service::kRootPath, service::kPropertiesInterface, "Get", "ss",
             "('com.tolm.VirtualInput', 'MaxPorts')"},
        };
        EXPECT_EQ(standin::calls(), expected);
    }
}

TEST_F(Count, AsksTheServiceOnEveryCall)
{
    guint n_ports = kCountSentinel;
    ASSERT_TRUE(standin::set_max_ports(3u));
    EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, nullptr));
    EXPECT_EQ(n_ports, 3u);
    ASSERT_TRUE(standin::set_max_ports(5u));
    EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, nullptr));
    EXPECT_EQ(n_ports, 5u);
}

TEST_F(Count, AcceptsANullOutValue)
{
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(virtual_input_number_of_ports(nullptr, &error));
    EXPECT_EQ(error, nullptr);
}

TEST_F(Count, AbsentPropertyIsTheServiceError)
{
    // With the property gone, the service itself answers Get with InvalidArgs, and that error has
    // to reach the caller under its D-Bus name, not as a local type error.
    ASSERT_TRUE(standin::unset_max_ports());
    for (bool want_error : {true, false}) {
        guint n_ports = kCountSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(virtual_input_number_of_ports(&n_ports, want_error ? &error : nullptr));
        EXPECT_EQ(n_ports, kCountSentinel);
        if (want_error) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(remote_name(error), "org.freedesktop.DBus.Error.InvalidArgs");
        }
    }
}

struct WrongCount {
    const char *name;
    bool whole_reply; // the text is the whole "Get" reply, not the boxed value
    const char *value;
    const char *message;
};

// The rows cover two checks in turn. A plain value arrives properly boxed in (v), so the reply
// passes and the type inside is refused; a whole reply is refused for its outer type.
// VariantOfVariant shows that just one box is opened: the value inside is then 'v', not the 'u'
// further down.
const WrongCount kWrongCounts[] = {
    {"SignedInt", false, "int32 8",
     "Property 'MaxPorts' of interface 'com.tolm.VirtualInput' has type 'i', but expected 'u'"},
    {"Uint64", false, "uint64 8",
     "Property 'MaxPorts' of interface 'com.tolm.VirtualInput' has type 't', but expected 'u'"},
    {"String", false, "'8'",
     "Property 'MaxPorts' of interface 'com.tolm.VirtualInput' has type 's', but expected 'u'"},
    {"VariantOfVariant", false, "<uint32 8>",
     "Property 'MaxPorts' of interface 'com.tolm.VirtualInput' has type 'v', but expected 'u'"},
    {"Tuple", false, "(uint32 8,)",
     "Property 'MaxPorts' of interface 'com.tolm.VirtualInput' has type '(u)', but expected 'u'"},
    {"UnboxedReply", true, "(uint32 8,)", "Method 'Get' returned type '(u)', but expected '(v)'"},
    {"EmptyReply", true, "@() ()", "Method 'Get' returned type '()', but expected '(v)'"},
    {"TwoValues", true, "(<uint32 8>, <uint32 9>)",
     "Method 'Get' returned type '(vv)', but expected '(v)'"},
};

void PrintTo(const WrongCount &wrong, std::ostream *os)
{
    *os << wrong.name << " (" << (wrong.whole_reply ? "reply " : "value ") << wrong.value << ")";
}

class CountWrongReply : public Client, public testing::WithParamInterface<WrongCount> {};

INSTANTIATE_TEST_SUITE_P(Types, CountWrongReply, testing::ValuesIn(kWrongCounts),
                         [](const testing::TestParamInfo<WrongCount> &info) {
                             return std::string(info.param.name);
                         });

TEST_P(CountWrongReply, IsAnInvalidArgumentError)
{
    GVariant *value = g_variant_new_parsed(GetParam().value);
    // The GVariant overload of set_max_ports lets the property hold a type other than u. Only one
    // of the two setters runs, so value is handed over once.
    ASSERT_TRUE(GetParam().whole_reply ? standin::set_get_reply(value)
                                       : standin::set_max_ports(value));
    guint n_ports = kCountSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_number_of_ports(&n_ports, &error));
    EXPECT_EQ(n_ports, kCountSentinel);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(error->message, GetParam().message);
}

// The bus starts the service on the first call that needs it.
TEST_F(Client, BusActivationStartsTheService)
{
    ASSERT_TRUE(standin::quit());
    // Without this check the call below could be answered by an instance still running and would
    // prove nothing about activation.
    ASSERT_EQ(testbus::service_running(), false);
    gboolean result = kSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(virtual_input_port_activate(1, &result, &error)) << error->message;
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(testbus::service_running(), true);

    // Quits again so that the count, too, is the call that makes the bus start the service. The
    // fresh instance then reports its default.
    ASSERT_TRUE(standin::quit());
    guint n_ports = kCountSentinel;
    EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, nullptr));
    EXPECT_EQ(n_ports, service::kDefaultMaxPorts);
}

// No owner, and nothing the bus could start.
class ServiceUnknown : public Client {
protected:
    void SetUp() override
    {
        // Quit has to come before activation is turned off: an instance still running would keep
        // the name and go on answering.
        ASSERT_TRUE(standin::quit());
        testbus::set_activatable(false);
        testbus::take_log();
    }
    void TearDown() override
    {
        // Restored before the base tear-down, so that the service can be started again from there
        // on and in later tests.
        testbus::set_activatable(true);
        Client::TearDown();
    }
};

TEST_F(ServiceUnknown, EveryFunctionFailsWithTheBusError)
{
    for (const PortMethod &method : kPortMethods) {
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(method.call(1, &result, &error));
        EXPECT_EQ(result, kSentinel);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
            << error->message;
        // The error matches GLib's own domain and code above and must still yield its D-Bus name
        // here, so callers can use either way to tell it.
        EXPECT_EQ(remote_name(error), "org.freedesktop.DBus.Error.ServiceUnknown");
        // The service's name, not an instance's: see the faults suite's
        // CrashAtStartUp.
        EXPECT_TRUE(g_str_has_suffix(
            error->message,
            "The name com.tolm.VirtualInput was not provided by any .service files"))
            << error->message;
        EXPECT_FALSE(method.call(1, &result, nullptr));
        EXPECT_EQ(result, kSentinel);
    }
    guint n_ports = kCountSentinel;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(virtual_input_number_of_ports(&n_ports, &error));
    EXPECT_EQ(n_ports, kCountSentinel);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(remote_name(error), "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_FALSE(virtual_input_number_of_ports(&n_ports, nullptr));
    // None of the calls above may have brought the service up.
    EXPECT_EQ(testbus::service_running(), false);
}

// Nothing reaches stdout or stderr, on any path.
TEST_F(Client, PrintsNothingOnAnyPath)
{
    // The three settings prepare a reply of the wrong type, a remote error and a count of the
    // wrong type. They are made before the capture starts, so that only the library's own output
    // can fall into it.
    ASSERT_TRUE(standin::set_port_reply(1, g_variant_new_parsed("(int32 1,)")));
    ASSERT_TRUE(standin::set_port_error(2, "com.tolm.VirtualInput.Error.Busy", "busy"));
    ASSERT_TRUE(standin::set_max_ports(g_variant_new_parsed("'eight'")));

    OutputCapture capture;
    ASSERT_TRUE(capture.capturing());

    gboolean result;
    guint n_ports;
    // One port for each path: 0 succeeds, 1 gets the wrong reply type, 2 a remote error, 100 has
    // no object and -1 is refused locally. All pass a null error, where a library might be tempted
    // to print instead.
    for (gint port : {0, 1, 2, 100, -1})
        for (const PortMethod &method : kPortMethods)
            method.call(port, &result, nullptr);
    virtual_input_number_of_ports(&n_ports, nullptr);

    EXPECT_EQ(capture.finish(), "");
}

// The caller's main context is never used: nothing is queued on it.
TEST_F(Client, LeavesTheCallersMainContextAlone)
{
    g_autoptr(GMainContext) mine = g_main_context_new();
    // As the thread's default, this context is where GIO would deliver asynchronous results and
    // signals started from this thread; anything pending on it afterwards would show that the
    // library had used it.
    g_main_context_push_thread_default(mine);
    gboolean result;
    guint n_ports;
    EXPECT_TRUE(virtual_input_port_activate(1, &result, nullptr));
    EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, nullptr));
    EXPECT_FALSE(g_main_context_pending(mine));
    // Popped so that the second half runs with no thread default; the null passed to the last
    // check means the global default context.
    g_main_context_pop_thread_default(mine);

    EXPECT_TRUE(virtual_input_port_deactivate(1, &result, nullptr));
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST_F(Client, ManyThreadsAtOnceGetTheirOwnAnswers)
{
    constexpr int kThreads = 16, kCalls = 50;
    for (gint port = 0; port < 8; port++)
        ASSERT_TRUE(standin::set_port_answer(port, port % 2 == 0));
    // Port 8 is the first beyond the default eight, yet it gives this error because it has been
    // set. It mixes failures in among the good answers.
    ASSERT_TRUE(standin::set_port_error(8, "com.tolm.VirtualInput.Error.Busy", "busy"));

    // The threads only count mismatches, and the main thread makes the one assertion after they
    // have all ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kCalls; i++) {
                // Threads start on staggered ports, and neighbouring ports 0 to 7 have opposite
                // answers, so a reply given to the wrong thread is likely to show. As 9 is odd, a
                // thread returns to a port with the other method: thread 0 meets port 0 at i = 0
                // with entry 0 and at i = 9 with entry 1.
                gint port = (t + i) % 9;
                gboolean result = kSentinel;
                g_autoptr(GError) error = nullptr;
                gboolean ok = kPortMethods[i % 2].call(port, &result, &error);
                if (port == 8) {
                    // The order of the tests matters: remote_name is reached only once the call is
                    // known to have failed, when there is an error to name.
                    if (ok || result != kSentinel ||
                        remote_name(error) != "com.tolm.VirtualInput.Error.Busy")
                        wrong++;
                } else if (!ok || error != nullptr || result != (port % 2 == 0)) {
                    wrong++;
                }
                // Each round also reads the count, so the library's two kinds of call overlap
                // across threads. With 16 threads and 50 rounds that makes 1600 library calls.
                guint n_ports = kCountSentinel;
                if (!virtual_input_number_of_ports(&n_ports, nullptr) ||
                    n_ports != service::kDefaultMaxPorts)
                    wrong++;
            }
        });
    // Joining comes before the count is read, so that no thread can still add to it, and before
    // the vector goes: destroying a thread not yet joined would terminate the program.
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
