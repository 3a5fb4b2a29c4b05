/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* An application built against an installed tree: reads the port count,
 * activates and deactivates a port, and checks the error for a negative
 * port, printing one line for each. Exits non-zero if a call failed. */
#include <virtual-input.h>

#include <gio/gio.h>
#include <stdio.h>

static int failed(const char *what, GError *error)
{
    printf("%s: failed: %s\n", what, error->message);
    g_error_free(error);
    return 1;
}

int main(void)
{
    GError *error = NULL;
    guint n_ports = 0;
    gboolean result = FALSE;

    if (!virtual_input_number_of_ports(&n_ports, &error))
        return failed("ports", error);
    printf("ports: %u\n", n_ports);

    if (!virtual_input_port_activate(3, &result, &error))
        return failed("activate 3", error);
    printf("activate 3: %s\n", result ? "TRUE" : "FALSE");

    if (!virtual_input_port_deactivate(3, &result, &error))
        return failed("deactivate 3", error);
    printf("deactivate 3: %s\n", result ? "TRUE" : "FALSE");

    if (virtual_input_port_activate(-1, &result, &error)) {
        printf("activate -1: succeeded\n");
        return 1;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
        printf("activate -1: invalid argument\n");
    else
        printf("activate -1: %s\n", error->message);
    g_error_free(error);
    return 0;
}
