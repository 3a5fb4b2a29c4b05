// SPDX-License-Identifier: LGPL-2.1-or-later
#include <stdio.h>
#include <virtual-input.h>

int main(void)
{
    GError *error = NULL;
    guint n_ports = 0;
    // Both outcomes exit with status 0, so whoever runs it must tell them apart by the printed
    // line.
    if (!virtual_input_number_of_ports(&n_ports, &error)) {
        printf("error: %s\n", error->message);
        g_error_free(error);
        return 0;
    }
    printf("ports: %u\n", n_ports);
    return 0;
}
