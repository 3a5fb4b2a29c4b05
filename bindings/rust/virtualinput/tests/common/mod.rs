// SPDX-License-Identifier: LGPL-2.1-or-later
use virtualinput::glib;

// The error of each function, on a bus where every call fails.
pub fn errors_of_each_function() -> [glib::Error; 3] {
    [
        virtualinput::number_of_ports().map(|_| ()).unwrap_err(),
        virtualinput::port_activate(0).map(|_| ()).unwrap_err(),
        virtualinput::port_deactivate(0).map(|_| ()).unwrap_err(),
    ]
}
