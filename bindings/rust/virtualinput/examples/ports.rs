// SPDX-License-Identifier: LGPL-2.1-or-later
use virtualinput::{gio, glib};

fn main() {
    match virtualinput::number_of_ports() {
        Ok(ports) => println!("{ports} ports"),
        Err(error) => println!("no answer: {}", error.message()),
    }
    for port in [3, 99, -1] {
        match virtualinput::port_activate(port) {
            Ok(accepted) => println!("port {port}: {accepted}"),
            Err(error) if error.matches(gio::IOErrorEnum::InvalidArgument) => {
                println!("port {port}: {}", error.message())
            }
            Err(error) => println!("port {port}: {}", remote_name(&error)),
        }
    }
}

// The D-Bus name of an error from the bus or the service.
fn remote_name(error: &glib::Error) -> String {
    gio::DBusError::remote_error(error).map_or_else(|| "local".into(), |name| name.to_string())
}
