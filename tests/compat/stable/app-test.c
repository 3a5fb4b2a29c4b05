/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * An application's test, with GLib's test framework, run on the stand-in
 * service. app_switch_on() is the application's code under test; each test
 * makes the stand-in answer as the case needs, through its control
 * interface, with the client that gdbus-codegen makes from the installed
 * XML, and checks what the application says and what the service received.
 *
 *   gdbus-codegen --interface-prefix com.tolm.VirtualInputStandIn. \
 *       --c-namespace StandIn --generate-c-code stand-in-control \
 *       /usr/share/dbus-1/interfaces/com.tolm.VirtualInputStandIn.Control.xml
 *   cc -o app-test app-test.c stand-in-control.c -I. \
 *       $(pkg-config --cflags --libs virtualinput gio-unix-2.0)
 *   virtual-input-with-stand-in /usr/libexec/virtualinput/virtual-input-stand-in \
 *       ./app-test -m slow
 *
 * Without -m slow, the case that waits out GIO's 25 s time-out is skipped.
 */
#include "stand-in-control.h"

#include <virtual-input.h>

/* --- The application -------------------------------------------------- */

/* Switches a port on, and says what happened, for the user. */
static char *app_switch_on(gint port)
{
    g_autoptr(GError) error = NULL;
    gboolean accepted = FALSE;

    if (virtual_input_port_activate(port, &accepted, &error))
        return g_strdup_printf(accepted ? "Port %d is on." : "Port %d refused.", port);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return g_strdup("The service did not answer.");
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        return g_strdup("The service stopped before it answered.");
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
        return g_strdup_printf("There is no port %d.", port);
    g_dbus_error_strip_remote_error(error);
    return g_strdup_printf("Port %d failed: %s", port, error->message);
}

/* --- Its tests ---------------------------------------------------------- */

typedef struct {
    StandInControl *stand_in;
} Fixture;

/* A proxy for each test, since the stand-in may have exited in the last;
 * the call starts it again. Reset() forgets what the last test set. */
static void set_up(Fixture *fixture, gconstpointer data)
{
    g_autoptr(GError) error = NULL;

    (void)data;
    fixture->stand_in = stand_in_control_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, "com.tolm.VirtualInput",
        "/com/tolm/VirtualInputStandIn", NULL, &error);
    g_assert_no_error(error);
    stand_in_control_call_reset_sync(fixture->stand_in, NULL, &error);
    g_assert_no_error(error);
}

static void tear_down(Fixture *fixture, gconstpointer data)
{
    (void)data;
    g_clear_object(&fixture->stand_in);
}

/* The service received exactly one call of the port interface: @member on
 * @path. (GIO's proxy also asks for the object's properties as it sets up.) */
static void assert_received_once(Fixture *fixture, const char *path, const char *member)
{
    g_autoptr(GError) error = NULL;
    g_autoptr(GVariant) calls = NULL;
    GVariantIter iter;
    const char *call_path, *interface, *call_member;
    guint n = 0;

    stand_in_control_call_get_calls_sync(fixture->stand_in, &calls, NULL, &error);
    g_assert_no_error(error);
    g_variant_iter_init(&iter, calls);
    while (g_variant_iter_next(&iter, "(&s&s&s&s&s)", &call_path, &interface, &call_member, NULL,
                               NULL)) {
        if (g_strcmp0(interface, "com.tolm.VirtualInput.Port") != 0)
            continue;
        g_assert_cmpstr(call_path, ==, path);
        g_assert_cmpstr(call_member, ==, member);
        n++;
    }
    g_assert_cmpuint(n, ==, 1);
}

static void test_on(Fixture *fixture, gconstpointer data)
{
    g_autofree char *said = app_switch_on(2);

    (void)data;
    g_assert_cmpstr(said, ==, "Port 2 is on.");
    assert_received_once(fixture, "/com/tolm/VirtualInput/Port/2", "Activate");
}

static void test_refused(Fixture *fixture, gconstpointer data)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *said = NULL;

    (void)data;
    stand_in_control_call_set_port_answer_sync(fixture->stand_in, 2, FALSE, NULL, &error);
    g_assert_no_error(error);
    said = app_switch_on(2);
    g_assert_cmpstr(said, ==, "Port 2 refused.");
}

static void test_service_error(Fixture *fixture, gconstpointer data)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *said = NULL;

    (void)data;
    stand_in_control_call_set_port_error_sync(fixture->stand_in, 2, "com.example.Error.Busy",
                                              "Port 2 is in use", NULL, &error);
    g_assert_no_error(error);
    said = app_switch_on(2);
    g_assert_cmpstr(said, ==, "Port 2 failed: Port 2 is in use");
    assert_received_once(fixture, "/com/tolm/VirtualInput/Port/2", "Activate");
}

static void test_no_such_port(Fixture *fixture, gconstpointer data)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *said = NULL, *expected = NULL;
    guint n_ports = 0;

    (void)fixture;
    (void)data;
    /* The ports are 0 to MaxPorts - 1, however the stand-in was started. */
    g_assert_true(virtual_input_number_of_ports(&n_ports, &error));
    said = app_switch_on((gint)n_ports);
    expected = g_strdup_printf("There is no port %u.", n_ports);
    g_assert_cmpstr(said, ==, expected);
}

static void test_service_exits(Fixture *fixture, gconstpointer data)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *said = NULL;

    (void)data;
    stand_in_control_call_set_port_exit_sync(fixture->stand_in, 2, NULL, &error);
    g_assert_no_error(error);
    said = app_switch_on(2);
    g_assert_cmpstr(said, ==, "The service stopped before it answered.");
}

static void test_service_hangs(Fixture *fixture, gconstpointer data)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *said = NULL;
    gint64 start;

    (void)data;
    if (!g_test_slow()) {
        g_test_skip("waits out GIO's 25 s time-out; run with -m slow");
        return;
    }
    /* Longer than GIO waits for an answer. */
    stand_in_control_call_set_port_delay_sync(fixture->stand_in, 2, 30000, NULL, &error);
    g_assert_no_error(error);
    start = g_get_monotonic_time();
    said = app_switch_on(2);
    g_assert_cmpstr(said, ==, "The service did not answer.");
    g_assert_cmpint(g_get_monotonic_time() - start, >=, 24 * G_USEC_PER_SEC);
}

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, NULL);
    g_test_add("/app/switch-on/on", Fixture, NULL, set_up, test_on, tear_down);
    g_test_add("/app/switch-on/refused", Fixture, NULL, set_up, test_refused, tear_down);
    g_test_add("/app/switch-on/service-error", Fixture, NULL, set_up, test_service_error,
               tear_down);
    g_test_add("/app/switch-on/no-such-port", Fixture, NULL, set_up, test_no_such_port,
               tear_down);
    g_test_add("/app/switch-on/service-exits", Fixture, NULL, set_up, test_service_exits,
               tear_down);
    g_test_add("/app/switch-on/service-hangs", Fixture, NULL, set_up, test_service_hangs,
               tear_down);
    return g_test_run();
}
