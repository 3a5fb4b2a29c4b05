/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Calls each function once, on whichever system bus its environment names,
 * and prints one line for each: "FUNCTION ok VALUE", or "FUNCTION error
 * DOMAIN CODE NAME: MESSAGE", with the error's D-Bus name (or "-") and the
 * message without it. For suites that put something between it and their
 * bus, such as a sandbox's filtering proxy.
 *
 * Usage: call-each [PORT]   (default 2)
 */
#include <virtual-input.h>

#include <gio/gio.h>
#include <stdio.h>

static void show(const char *function, gboolean ok, guint value, GError *error)
{
    char *name;

    if (ok) {
        printf("%s ok %u\n", function, value);
        return;
    }
    name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    printf("%s error %s %d %s: %s\n", function, g_quark_to_string(error->domain), error->code,
           name ? name : "-", error->message);
    g_free(name);
    g_error_free(error);
}

int main(int argc, char **argv)
{
    gint port = argc > 1 ? (gint)g_ascii_strtoll(argv[1], NULL, 10) : 2;
    GError *error = NULL;
    guint n_ports = 0;
    gboolean answer = FALSE;
    gboolean ok;

    ok = virtual_input_number_of_ports(&n_ports, &error);
    show("number_of_ports", ok, n_ports, error);
    error = NULL;
    ok = virtual_input_port_activate(port, &answer, &error);
    show("port_activate", ok, (guint)answer, error);
    error = NULL;
    ok = virtual_input_port_deactivate(port, &answer, &error);
    show("port_deactivate", ok, (guint)answer, error);
    return 0;
}
