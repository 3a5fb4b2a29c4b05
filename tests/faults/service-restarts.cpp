// SPDX-License-Identifier: LGPL-2.1-or-later
// The service killed, stopped or asked to quit, under a call or between two.
#include "faults.h"

#include "stand-in-interface.h"

#include <virtual-input.h>

#include <gtest/gtest.h>

#include <csignal>

namespace faults {
namespace {

TEST_F(Faults, ServiceKilledWhileTheCallWaitsIsNoReply)
{
    ASSERT_TRUE(standin::set_port_delay(1, 60000));
    CallInThread call(1);
    ASSERT_TRUE(wait_for_call(service::kActivate));
    guint32 pid = testbus::service_pid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

    // The bus answers for the dead service at once; a 60 s delay and a 25 s
    // time-out both mean this error can only come from the bus.
    const Outcome &out = call.join();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.result, kSentinel);
    ASSERT_NE(out.error, nullptr);
    EXPECT_TRUE(g_error_matches(out.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        << out.error->message;
    EXPECT_EQ(remote_name(out.error), "org.freedesktop.DBus.Error.NoReply");
    EXPECT_TRUE(standin::wait_gone());
}

// However the service goes between two calls, the bus starts it again for
// the next one.
TEST_F(Faults, ServiceRestartedBetweenCallsServesTheNextCall)
{
    for (int sig : {SIGKILL, SIGTERM, 0 /* asks it to quit */}) {
        ASSERT_TRUE(standin::reset());
        gboolean result = kSentinel;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(virtual_input_port_activate(1, &result, &error)) << error->message;
        guint32 before = testbus::service_pid();
        ASSERT_NE(before, 0u);
        if (sig != 0)
            ASSERT_EQ(kill(static_cast<pid_t>(before), sig), 0);
        else
            ASSERT_TRUE(standin::quit());
        ASSERT_TRUE(standin::wait_gone());

        result = kSentinel;
        EXPECT_TRUE(virtual_input_port_deactivate(1, &result, &error)) << error->message;
        EXPECT_EQ(result, TRUE);
        guint n_ports = kCountSentinel;
        EXPECT_TRUE(virtual_input_number_of_ports(&n_ports, &error)) << error->message;
        EXPECT_EQ(n_ports, service::kDefaultMaxPorts);
        guint32 after = testbus::service_pid();
        EXPECT_NE(after, 0u);
        EXPECT_NE(after, before) << "signal " << sig;
    }
}

} // namespace
} // namespace faults
