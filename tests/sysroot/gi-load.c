// SPDX-License-Identifier: LGPL-2.1-or-later
// Loads the VirtualInput typelib, opens the library it names and calls
// number_of_ports through libgirepository, as Python and GJS would. With no
// system bus the call answers with GIO's error; anything else is a fault.
#include <girepository.h>
#include <stdio.h>

int main(void)
{
    GError *error = NULL;
    if (!g_irepository_require(NULL, "VirtualInput", "1.0", 0, &error)) {
        fprintf(stderr, "gi-load: %s\n", error->message);
        return 1;
    }
    printf("shared library: %s\n", g_irepository_get_shared_library(NULL, "VirtualInput"));
    GIBaseInfo *info = g_irepository_find_by_name(NULL, "VirtualInput", "number_of_ports");
    if (info == NULL) {
        fprintf(stderr, "gi-load: no number_of_ports in the typelib\n");
        return 1;
    }
    guint n_ports = 0;
    GIArgument out = {.v_pointer = &n_ports};
    GIArgument ret = {0};
    gboolean invoked = g_function_info_invoke((GIFunctionInfo *)info, NULL, 0, &out, 1, &ret, &error);
    g_base_info_unref(info);
    if (invoked || error == NULL || error->domain == G_INVOKE_ERROR) {
        fprintf(stderr, "gi-load: expected the library's error, got %s\n",
                error ? error->message : "success");
        return 1;
    }
    printf("answered: %s\n", error->message);
    g_error_free(error);
    return 0;
}
