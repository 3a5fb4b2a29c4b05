// SPDX-License-Identifier: LGPL-2.1-or-later
// With no system bus to reach (scripts/rust.sh names a socket that does not
// exist): GIO's local error, with no D-Bus name.
use virtualinput::gio;

#[test]
fn every_function_fails_with_gios_error() {
    let errors = [
        virtualinput::number_of_ports().map(|_| ()).unwrap_err(),
        virtualinput::port_activate(0).map(|_| ()).unwrap_err(),
        virtualinput::port_deactivate(0).map(|_| ()).unwrap_err(),
    ];
    for error in errors {
        let kind = error.kind::<gio::IOErrorEnum>();
        assert!(
            matches!(kind, Some(gio::IOErrorEnum::NotFound | gio::IOErrorEnum::ConnectionRefused)),
            "{error}"
        );
        assert_eq!(gio::DBusError::remote_error(&error), None, "{error}");
    }
}
