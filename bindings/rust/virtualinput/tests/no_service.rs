// SPDX-License-Identifier: LGPL-2.1-or-later
// On a bus where nothing serves com.tolm.VirtualInput and no activation file
// names it (scripts/rust.sh runs this under dbus-run-session, its bus as the
// system bus): the bus's error, with its D-Bus name.
use virtualinput::gio;

#[test]
fn every_function_fails_with_service_unknown() {
    let errors = [
        virtualinput::number_of_ports().map(|_| ()).unwrap_err(),
        virtualinput::port_activate(0).map(|_| ()).unwrap_err(),
        virtualinput::port_deactivate(0).map(|_| ()).unwrap_err(),
    ];
    for error in errors {
        assert_eq!(
            gio::DBusError::remote_error(&error).as_deref(),
            Some("org.freedesktop.DBus.Error.ServiceUnknown"),
            "{error}"
        );
        assert!(error.matches(gio::DBusError::ServiceUnknown), "{error}");
    }
}
