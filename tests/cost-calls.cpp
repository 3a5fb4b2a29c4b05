// SPDX-License-Identifier: LGPL-2.1-or-later
// Makes a number of calls and exits, for counting what they cost from
// outside (the cost test runs it under callgrind, twice with different
// counts, so that start-up and the first call cancel out).
//
// Usage: cost-calls library|inline FUNCTION held|not-held CALLS
// on the system bus that DBUS_SYSTEM_BUS_ADDRESS names.
#include "inline-calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    const reference::Function *f = argc == 5 ? reference::find_function(argv[2]) : nullptr;
    bool library = argc == 5 && strcmp(argv[1], "library") == 0;
    if (f == nullptr || (!library && strcmp(argv[1], "inline") != 0)) {
        fprintf(stderr, "usage: cost-calls library|inline FUNCTION held|not-held CALLS\n");
        return 2;
    }
    reference::HeldBus held(strcmp(argv[3], "held") == 0);
    int calls = atoi(argv[4]);
    for (int i = 0; i < calls; i++) {
        GError *error = nullptr;
        if (!(library ? f->library(&error) : reference::inline_sequence(*f, &error))) {
            fprintf(stderr, "call %d failed: %s\n", i, error ? error->message : "wrong reply");
            g_clear_error(&error);
            return 1;
        }
    }
    return 0;
}
