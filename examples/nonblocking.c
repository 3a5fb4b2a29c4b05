/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Activates a port without blocking the main loop. The call blocks, for
 * tens of seconds when the service hangs, so it runs in a worker thread
 * (g_task_run_in_thread()) and its answer comes back to the main context,
 * while a timer on the main loop goes on ticking as a GUI's redraws would.
 *
 * Usage: virtual-input-nonblocking [PORT]
 */
#include <virtual-input.h>

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

/* Runs in a thread of GTask's pool. */
static void activate_thread(GTask *task, gpointer source_object, gpointer task_data,
                            GCancellable *cancellable)
{
    gboolean accepted = FALSE;
    GError *error = NULL;

    (void)source_object;
    (void)cancellable;
    if (virtual_input_port_activate(GPOINTER_TO_INT(task_data), &accepted, &error))
        g_task_return_boolean(task, accepted);
    else
        g_task_return_error(task, error);
}

/* Starts the call; callback runs in the caller's thread-default main
 * context once it is done. The call cannot be cancelled: it ends with the
 * answer, an error or GIO's time-out. */
static void port_activate_async(gint port, GAsyncReadyCallback callback, gpointer user_data)
{
    GTask *task = g_task_new(NULL, NULL, callback, user_data);

    g_task_set_task_data(task, GINT_TO_POINTER(port), NULL);
    g_task_run_in_thread(task, activate_thread);
    g_object_unref(task);
}

/* As virtual_input_port_activate(): TRUE with the service's answer in
 * *accepted, or FALSE with error set. */
static gboolean port_activate_finish(GAsyncResult *result, gboolean *accepted, GError **error)
{
    GError *local_error = NULL;
    gboolean answer = g_task_propagate_boolean(G_TASK(result), &local_error);

    if (local_error != NULL) {
        g_propagate_error(error, local_error);
        return FALSE;
    }
    *accepted = answer;
    return TRUE;
}

struct state {
    GMainLoop *loop;
    gint port;
    guint ticks;
    int status;
};

static gboolean tick(gpointer user_data)
{
    struct state *state = user_data;

    state->ticks++;
    return G_SOURCE_CONTINUE;
}

static void activated(GObject *source_object, GAsyncResult *result, gpointer user_data)
{
    struct state *state = user_data;
    gboolean accepted = FALSE;
    GError *error = NULL;

    (void)source_object;
    if (port_activate_finish(result, &accepted, &error)) {
        printf("port %d: %s\n", state->port, accepted ? "activated" : "refused");
    } else {
        printf("port %d: %s\n", state->port, error->message);
        g_clear_error(&error);
        state->status = EXIT_FAILURE;
    }
    printf("main loop ticks while the call waited: %u\n", state->ticks);
    g_main_loop_quit(state->loop);
}

int main(int argc, char **argv)
{
    struct state state = {NULL, argc > 1 ? atoi(argv[1]) : 0, 0, EXIT_SUCCESS};
    guint timer;

    state.loop = g_main_loop_new(NULL, FALSE);
    timer = g_timeout_add(50, tick, &state);
    port_activate_async(state.port, activated, &state);
    g_main_loop_run(state.loop);

    g_source_remove(timer);
    g_main_loop_unref(state.loop);
    return state.status;
}
