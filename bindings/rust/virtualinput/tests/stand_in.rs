// SPDX-License-Identifier: LGPL-2.1-or-later
// On the stand-in, started by the bus with --max-ports=5 --answer=false
// (scripts/rust.sh runs this under virtual-input-with-stand-in).
use gio::prelude::*;
use std::sync::Arc;
use std::thread;
use virtualinput::{gio, glib};

const PORTS: u32 = 5;
// The one port that answers TRUE; the others answer FALSE.
const TRUE_PORT: i32 = 3;

fn call(port: i32, activate: bool) -> Result<bool, glib::Error> {
    if activate {
        virtualinput::port_activate(port)
    } else {
        virtualinput::port_deactivate(port)
    }
}

// Through the stand-in's control interface, under the service's own name.
fn answer_true_on(port: i32) {
    let bus = gio::bus_get_sync(gio::BusType::System, None::<&gio::Cancellable>).expect("the system bus");
    bus.call_sync(
        Some("com.tolm.VirtualInput"),
        "/com/tolm/VirtualInputStandIn",
        "com.tolm.VirtualInputStandIn.Control",
        "SetPortAnswer",
        Some(&(port, true).to_variant()),
        None,
        gio::DBusCallFlags::NONE,
        -1,
        None::<&gio::Cancellable>,
    )
    .expect("SetPortAnswer on the stand-in");
}

fn remote_name(error: &glib::Error) -> Option<String> {
    gio::DBusError::remote_error(error).map(|name| name.to_string())
}

#[test]
fn answers_as_the_service_does() {
    answer_true_on(TRUE_PORT);
    assert_eq!(virtualinput::number_of_ports().unwrap(), PORTS);
    for (port, activate, expected) in [(TRUE_PORT, true, true), (TRUE_PORT, false, true), (1, true, false), (4, false, false)] {
        assert_eq!(call(port, activate).unwrap(), expected, "port {port}, activate {activate}");
    }
}

#[test]
fn a_missing_port_keeps_its_dbus_name() {
    for (port, activate) in [(PORTS as i32, true), (99, false), (i32::MAX, true)] {
        let error = call(port, activate).unwrap_err();
        assert_eq!(
            remote_name(&error).as_deref(),
            Some("org.freedesktop.DBus.Error.UnknownObject"),
            "port {port}: {error}"
        );
        assert!(error.matches(gio::DBusError::UnknownObject), "port {port}: {error}");
    }
}

#[test]
fn a_negative_port_is_an_invalid_argument() {
    for (port, activate) in [(-1, true), (-1, false), (i32::MIN, true)] {
        let error = call(port, activate).unwrap_err();
        assert!(error.matches(gio::IOErrorEnum::InvalidArgument), "port {port}: {error}");
        assert_eq!(remote_name(&error), None, "port {port}");
    }
}

// Calls from many threads at once are independent: each gets its own
// port's answer.
#[test]
fn threads_calling_at_once_get_their_own_answers() {
    answer_true_on(TRUE_PORT);
    let start = Arc::new(std::sync::Barrier::new(16));
    let threads: Vec<_> = (0..16)
        .map(|i| {
            let start = Arc::clone(&start);
            thread::spawn(move || {
                start.wait();
                for round in 0..20 {
                    let port = (i + round) % (PORTS as i32 + 1);
                    let activate = round % 2 == 0;
                    match call(port, activate) {
                        Ok(answer) => assert_eq!(answer, port == TRUE_PORT, "thread {i}, port {port}"),
                        Err(error) => {
                            assert_eq!(port, PORTS as i32, "thread {i}, port {port}: {error}");
                            assert!(error.matches(gio::DBusError::UnknownObject), "thread {i}: {error}");
                        }
                    }
                    assert_eq!(virtualinput::number_of_ports().unwrap(), PORTS, "thread {i}");
                }
            })
        })
        .collect();
    for thread in threads {
        thread.join().expect("a calling thread");
    }
}

// A thread that pushed a context of its own finds nothing of a call's in it,
// and neither does the global default context.
#[test]
fn a_call_leaves_the_callers_context_alone() {
    answer_true_on(TRUE_PORT);
    thread::spawn(|| {
        let context = glib::MainContext::new();
        context
            .with_thread_default(|| {
                assert!(virtualinput::port_activate(TRUE_PORT).unwrap());
                assert!(virtualinput::port_activate(PORTS as i32).is_err());
                assert_eq!(virtualinput::number_of_ports().unwrap(), PORTS);
                assert!(!context.pending(), "the call left something in the thread's context");
            })
            .expect("pushing the thread's context");
    })
    .join()
    .expect("the calling thread");
    assert!(!glib::MainContext::default().pending(), "the call left something in the default context");
}
