/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Loads a library as the library itself is loaded (dlopen, as
 * libgirepository does) and calls its bti_probe() through a pointer, an
 * indirect branch that must land on a landing pad in a BTI-guarded page.
 * Usage: bti-load LIBRARY; prints what bti_probe() returned. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bti-load LIBRARY\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "bti-load: %s\n", dlerror());
        return 2;
    }
    int (*volatile probe)(void) = (int (*)(void))dlsym(library, "bti_probe");
    if (probe == NULL) {
        fprintf(stderr, "bti-load: %s\n", dlerror());
        return 2;
    }
    printf("%d\n", probe());
    return 0;
}
