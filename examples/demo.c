/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reads the port count, activates and deactivates a port, and shows the
 * error for a port that does not exist. */
#include <virtual-input.h>

#include <gio/gio.h>
#include <stdio.h>

static void show_error(const char *what, GError *error)
{
    /* A remote error keeps its D-Bus name; the message then carries it as a
     * prefix, which is taken off for display. */
    char *remote = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    printf("%s failed: %s\n", what, error->message);
    if (remote != NULL)
        printf("  D-Bus error name: %s\n", remote);
    g_free(remote);
}

int main(int argc, char **argv)
{
    GError *error = NULL;
    guint n_ports = 0;
    gboolean result = FALSE;
    gint port = argc > 1 ? (gint)g_ascii_strtoll(argv[1], NULL, 10) : 1;

    if (!virtual_input_number_of_ports(&n_ports, &error)) {
        show_error("Reading the port count", error);
        g_clear_error(&error);
        return 1;
    }
    printf("The service offers %u ports.\n", n_ports);

    if (virtual_input_port_activate(port, &result, &error))
        printf("Activate port %d: the service answered %s.\n", port, result ? "TRUE" : "FALSE");
    else
        show_error("Activate", error);
    g_clear_error(&error);

    if (virtual_input_port_deactivate(port, &result, &error))
        printf("Deactivate port %d: the service answered %s.\n", port, result ? "TRUE" : "FALSE");
    else
        show_error("Deactivate", error);
    g_clear_error(&error);

    /* One past the last port: the service has no such object. */
    printf("Activate port %u, which does not exist:\n", n_ports);
    if (virtual_input_port_activate((gint)n_ports, &result, &error))
        printf("  the service answered %s.\n", result ? "TRUE" : "FALSE");
    else
        show_error("  Activate", error);
    g_clear_error(&error);

    printf("Activate port -1:\n");
    if (!virtual_input_port_activate(-1, &result, &error))
        show_error("  Activate", error);
    g_clear_error(&error);
    return 0;
}
