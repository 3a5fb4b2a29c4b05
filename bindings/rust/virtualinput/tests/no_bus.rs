// SPDX-License-Identifier: LGPL-2.1-or-later
// With no system bus to reach (scripts/rust.sh names a socket that does not
// exist): GIO's local error, with no D-Bus name.
use virtualinput::gio;

mod common;

#[test]
fn every_function_fails_with_gios_error() {
    for error in common::errors_of_each_function() {
        let kind = error.kind::<gio::IOErrorEnum>();
        assert!(
            matches!(kind, Some(gio::IOErrorEnum::NotFound | gio::IOErrorEnum::ConnectionRefused)),
            "{error}"
        );
        assert_eq!(gio::DBusError::remote_error(&error), None, "{error}");
    }
}
