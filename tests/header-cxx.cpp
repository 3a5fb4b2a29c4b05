// SPDX-License-Identifier: LGPL-2.1-or-later
// The public header must stand alone in C++, with C linkage and noexcept.
#include <virtual-input.h>

static_assert(noexcept(virtual_input_port_activate(0, nullptr, nullptr)), "noexcept");
static_assert(noexcept(virtual_input_number_of_ports(nullptr, nullptr)), "noexcept");

extern "C" gboolean (*const port_function)(gint, gboolean *, GError **) noexcept;
gboolean (*const port_function)(gint, gboolean *,
                                GError **) noexcept = virtual_input_port_deactivate;
