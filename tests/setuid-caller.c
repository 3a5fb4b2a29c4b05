/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A program that calls the library, for the faults suite to run as a
 * set-user-ID copy. It loads the library from the absolute path it is given,
 * since ld.so ignores LD_LIBRARY_PATH and $ORIGIN in a secure program, then
 * reads the port count. It prints whether it runs in secure mode, then the
 * count or the error; it exits 0 on success, 1 on a failed call, 2 when it
 * could not make the call at all.
 *
 * Usage: setuid-caller /ABSOLUTE/PATH/libvirtualinput.so
 */
#include <glib.h>

#include <dlfcn.h>
#include <stdio.h>
#include <sys/auxv.h>

typedef gboolean (*NumberOfPorts)(guint *n_ports, GError **error);

int main(int argc, char **argv)
{
    void *library;
    NumberOfPorts number_of_ports;
    GError *error = NULL;
    guint n_ports = 0;

    printf("secure %lu\n", getauxval(AT_SECURE));
    if (argc != 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: setuid-caller /ABSOLUTE/PATH/libvirtualinput.so\n");
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "setuid-caller: %s\n", dlerror());
        return 2;
    }
    number_of_ports = (NumberOfPorts)dlsym(library, "virtual_input_number_of_ports");
    if (number_of_ports == NULL) {
        fprintf(stderr, "setuid-caller: %s\n", dlerror());
        return 2;
    }
    if (!number_of_ports(&n_ports, &error)) {
        printf("%s\n", error->message);
        g_error_free(error);
        return 1;
    }
    printf("%u\n", n_ports);
    return 0;
}
