/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libvirtualinput: drive the numbered virtual input ports of the virtual
 * input service (com.tolm.VirtualInput) on the D-Bus system bus.
 *
 * Every function is one synchronous D-Bus call. It blocks the calling thread
 * until the service answers or the bus reports an error, or until GIO's
 * default time-out (25 s) has passed twice: a call first waits for the
 * service's properties as it sets up, then for the answer, so a service that
 * hangs holds a call for about 50 s. The functions keep no state, may be
 * called from any thread at any time, and never touch the caller's main
 * context.
 */
#ifndef VIRTUAL_INPUT_H
#define VIRTUAL_INPUT_H

#include <glib.h>

G_BEGIN_DECLS

/* The functions never throw; C++ callers may rely on it. */
#ifdef __cplusplus
#define VIRTUAL_INPUT_NOEXCEPT noexcept
#else
#define VIRTUAL_INPUT_NOEXCEPT
#endif

/**
 * virtual_input_port_activate:
 * @port: number of the port; sent to the service as it is, with no range check
 * @result: (out) (optional): receives the service's answer
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to activate @port by calling "Activate" on the port's
 * object, whose path is "/com/tolm/VirtualInput/Port/" followed by @port in
 * decimal. The call is sent once and never repeated: after
 * "org.freedesktop.DBus.Error.NoReply" (the service went away under it) the
 * service may have acted on it, after a "ServiceUnknown" that names a unique
 * name it never saw it.
 *
 * Returns: (skip): %TRUE when the service answered with one boolean; it is written to
 * @result (unless @result is %NULL). %FALSE on any failure: @result is left
 * as it was and @error is set. Errors are in %G_IO_ERROR for local failures
 * (%G_IO_ERROR_INVALID_ARGUMENT for a negative @port, which has no valid
 * object path, or for a reply that is not exactly "(b)";
 * %G_IO_ERROR_TIMED_OUT when no answer came in time: after 25 s from a
 * service that does not answer the call or a started program that never
 * takes the service's name, after 50 s from a service that answers nothing)
 * or, for an error reply from the bus or the service, in %G_DBUS_ERROR or a
 * remote error whose D-Bus name g_dbus_error_get_remote_error() gives back
 * (for example "org.freedesktop.DBus.Error.ServiceUnknown" when the service
 * is not running and no activation file names it, and also, with a unique
 * name such as ":1.5" in its message instead of the service's, when the
 * program the bus started took the name and exited before it answered, as a
 * crash at start-up would (or "org.freedesktop.DBus.Error.NoReply" for the
 * same), "org.freedesktop.DBus.Error.Spawn.ExecFailed" or
 * "org.freedesktop.DBus.Error.Spawn.ChildExited" when the bus could not start
 * it, "org.freedesktop.DBus.Error.TimedOut" when the bus gave up
 * waiting for it to start, "org.freedesktop.DBus.Error.AccessDenied" when
 * the bus's policy refuses the call, "org.freedesktop.DBus.Error.UnknownObject"
 * when the port does not exist).
 */
gboolean virtual_input_port_activate(gint port, gboolean *result,
                                     GError **error) VIRTUAL_INPUT_NOEXCEPT;

/**
 * virtual_input_port_deactivate:
 * @port: number of the port; sent to the service as it is, with no range check
 * @result: (out) (optional): receives the service's answer
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to deactivate @port by calling "Deactivate" on the
 * port's object, whose path is "/com/tolm/VirtualInput/Port/" followed by
 * @port in decimal.
 *
 * Returns: (skip): %TRUE when the service answered with one boolean; it is written to
 * @result (unless @result is %NULL). %FALSE on any failure, with @result left
 * as it was and @error set, exactly as for virtual_input_port_activate().
 */
gboolean virtual_input_port_deactivate(gint port, gboolean *result,
                                       GError **error) VIRTUAL_INPUT_NOEXCEPT;

/**
 * virtual_input_number_of_ports:
 * @n_ports: (out) (optional): receives the number of ports the service offers
 * @error: return location for a #GError, or %NULL
 *
 * Reads the service's "MaxPorts" property (interface "com.tolm.VirtualInput"
 * on "/com/tolm/VirtualInput") with an explicit
 * org.freedesktop.DBus.Properties.Get call. Nothing is cached: every call
 * asks the service again.
 *
 * Returns: (skip): %TRUE when the property's value, an unsigned 32-bit integer,
 * arrived; it is written to @n_ports (unless @n_ports is %NULL). %FALSE on any
 * failure: @n_ports is left as it was and @error is set, with
 * %G_IO_ERROR_INVALID_ARGUMENT when the reply is not "(v)" or the value is
 * not of type "u", and otherwise the bus layer's error as for
 * virtual_input_port_activate().
 */
gboolean virtual_input_number_of_ports(guint *n_ports, GError **error) VIRTUAL_INPUT_NOEXCEPT;

G_END_DECLS

#endif /* VIRTUAL_INPUT_H */
