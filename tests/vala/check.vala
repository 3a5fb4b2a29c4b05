// SPDX-License-Identifier: LGPL-2.1-or-later
// An application built with `valac --pkg virtualinput` against an installed
// tree: the port count, a port's answers, and errors caught as GLib.Error,
// one line for each. GIO comes in through the vapi's .deps alone.
const string SERVICE = "com.tolm.VirtualInput";
const string CONTROL_PATH = "/com/tolm/VirtualInputStandIn";
const string CONTROL_INTERFACE = "com.tolm.VirtualInputStandIn.Control";

int main () {
    DBusConnection bus;
    try {
        bus = Bus.get_sync (BusType.SYSTEM);
    } catch (Error error) {
        print ("no bus: %s\n", error.message);
        return 1;
    }

    try {
        uint n_ports;
        VirtualInput.number_of_ports (out n_ports);
        print ("ports: %u\n", n_ports);

        // The stand-in's ports answer TRUE unless told otherwise, over its
        // control interface: the FALSE shows the answer is the service's.
        bus.call_sync (SERVICE, CONTROL_PATH, CONTROL_INTERFACE, "SetPortAnswer",
            new Variant ("(ib)", 5, false), null, DBusCallFlags.NONE, -1);
        bool accepted;
        VirtualInput.port_activate (3, out accepted);
        print ("activate 3: %s\n", accepted.to_string ());
        VirtualInput.port_deactivate (5, out accepted);
        print ("deactivate 5: %s\n", accepted.to_string ());
    } catch (Error error) {
        print ("failed: %s\n", error.message);
        return 1;
    }

    // No such port object on the stand-in: the bus's error, with its D-Bus name.
    try {
        bool accepted;
        VirtualInput.port_activate (100, out accepted);
        print ("activate 100: succeeded\n");
    } catch (Error error) {
        print ("activate 100: %s\n", DBusError.get_remote_error (error));
    }

    // A negative port has no object path; caught by its code.
    try {
        bool accepted;
        VirtualInput.port_activate (-1, out accepted);
        print ("activate -1: succeeded\n");
    } catch (IOError.INVALID_ARGUMENT error) {
        print ("activate -1: invalid argument\n");
    } catch (Error error) {
        print ("activate -1: %s\n", error.message);
    }

    // Each function reached its own method on its own object: the calls the
    // stand-in received, but GIO's loading of the properties.
    try {
        var calls = bus.call_sync (SERVICE, CONTROL_PATH, CONTROL_INTERFACE, "GetCalls", null,
            new VariantType ("(a(sssss))"), DBusCallFlags.NONE, -1).get_child_value (0);
        for (size_t i = 0; i < calls.n_children (); i++) {
            var call = calls.get_child_value (i);
            string member = call.get_child_value (2).get_string ();
            if (member != "GetAll")
                print ("call: %s %s\n", call.get_child_value (0).get_string (), member);
        }
    } catch (Error error) {
        print ("calls: %s\n", error.message);
        return 1;
    }
    return 0;
}
