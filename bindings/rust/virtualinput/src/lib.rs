// SPDX-License-Identifier: LGPL-2.1-or-later
//! Drive the numbered virtual input ports of the virtual input service
//! (`com.tolm.VirtualInput`) on the D-Bus system bus, through
//! libvirtualinput.
//!
//! Each function is one synchronous D-Bus call: it blocks the calling
//! thread until the service answers, the bus reports an error, or GIO's
//! time-out passes (25 s, twice for a service that answers nothing). The
//! functions keep no state and may be called from any thread; they never
//! touch the caller's main context.
//!
//! A failure is a [`glib::Error`] with GIO's domain and code:
//! [`gio::IOErrorEnum::InvalidArgument`] for a negative port, and for an
//! error reply from the bus or the service its D-Bus name through
//! [`gio::DBusError::remote_error`].
//!
//! ```no_run
//! let ports = virtualinput::number_of_ports()?;
//! let accepted = virtualinput::port_activate(3)?;
//! # Ok::<(), glib::Error>(())
//! ```

// The code gir generates from the GIR (src/auto/) reaches the C functions
// as `crate::ffi`.
pub use ffi;
pub use gio;
pub use glib;

mod auto;
pub use auto::functions::*;
