// SPDX-License-Identifier: LGPL-2.1-or-later
// On a bus where nothing serves com.tolm.VirtualInput and no activation file
// names it (scripts/rust.sh runs this under dbus-run-session, its bus as the
// system bus): the bus's error, with its D-Bus name.
use virtualinput::gio;

mod common;

#[test]
fn every_function_fails_with_service_unknown() {
    for error in common::errors_of_each_function() {
        assert_eq!(
            gio::DBusError::remote_error(&error).as_deref(),
            Some("org.freedesktop.DBus.Error.ServiceUnknown"),
            "{error}"
        );
        assert!(error.matches(gio::DBusError::ServiceUnknown), "{error}");
    }
}
