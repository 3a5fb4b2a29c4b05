/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Holding the system-bus connection so that an application lives through a
 * restart of the system bus, and connects again after it. Copy these into an
 * application that must survive a bus restart; docs/bus-restarts.md explains
 * them.
 *
 * Hold the connection from the thread, and the main context, that will run
 * its "closed" notification: the default main context of the main thread in
 * most programs.
 */
#ifndef SYSTEM_BUS_H
#define SYSTEM_BUS_H

#include <gio/gio.h>

/* Runs from the main context the connection was made in, once it has closed:
 * lets go of it, so that the next system_bus_hold() connects afresh. */
static inline void system_bus_closed(GDBusConnection *bus, gboolean remote_peer_vanished,
                                     GError *error, gpointer user_data)
{
    GDBusConnection **held = (GDBusConnection **)user_data;

    (void)remote_peer_vanished;
    (void)error;
    if (*held == bus) {
        g_signal_handlers_disconnect_by_data(bus, held);
        g_clear_object(held);
    }
}

/* Makes *held the system-bus connection, unless it holds an open one
 * already, with exit-on-close off so that GIO does not end the process when
 * the bus goes. A closed one is let go of first. Cheap while held: call it
 * before each use. FALSE, with @error set, while the bus cannot be reached,
 * and with G_IO_ERROR_CLOSED while GIO still hands out the closed connection
 * (something else holds it, or GIO's "closed" notification for it has not
 * run yet): holding that one again would never hear of a close again. */
static inline gboolean system_bus_hold(GDBusConnection **held, GError **error)
{
    GDBusConnection *bus;

    if (*held != NULL && !g_dbus_connection_is_closed(*held))
        return TRUE;
    if (*held != NULL) {
        g_signal_handlers_disconnect_by_data(*held, held);
        g_clear_object(held);
    }
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    if (bus == NULL)
        return FALSE;
    if (g_dbus_connection_is_closed(bus)) {
        g_object_unref(bus);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
        return FALSE;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(system_bus_closed), held);
    *held = bus;
    return TRUE;
}

/* For a program that runs no main loop, once a call failed with
 * G_IO_ERROR_CLOSED: lets go of the closed connection, runs the default main
 * context so that GIO's pending "closed" notification lets go of it too (until
 * then GIO hands the closed connection to every call), and holds a new one.
 * FALSE, with @error set, while the bus is still away or something else still
 * holds the closed connection: try again later. */
static inline gboolean system_bus_renew(GDBusConnection **held, GError **error)
{
    if (*held != NULL) {
        g_signal_handlers_disconnect_by_data(*held, held);
        g_clear_object(held);
    }
    while (g_main_context_iteration(NULL, FALSE)) {
    }
    return system_bus_hold(held, error);
}

#endif /* SYSTEM_BUS_H */
