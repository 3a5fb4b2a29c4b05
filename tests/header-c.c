/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public header must stand alone in strict C99. */
#include <virtual-input.h>

gboolean (*const port_functions[])(gint, gboolean *, GError **) = {
    virtual_input_port_activate,
    virtual_input_port_deactivate,
};
gboolean (*const count_function)(guint *, GError **) = virtual_input_number_of_ports;
