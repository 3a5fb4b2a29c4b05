// SPDX-License-Identifier: LGPL-2.1-or-later
int main () {
    try {
        uint n_ports;
        VirtualInput.number_of_ports (out n_ports);
        print ("ports: %u\n", n_ports);
    } catch (GLib.Error e) {
        print ("error: %s\n", e.message);
    }
    return 0;
}
