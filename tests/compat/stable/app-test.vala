// SPDX-License-Identifier: LGPL-2.1-or-later
// An application's test in Vala, on the stand-in, steered through the part
// of its control interface that the test uses, declared as a D-Bus
// interface.
//
//   valac --pkg virtualinput app-test.vala
//   virtual-input-with-stand-in /usr/libexec/virtualinput/virtual-input-stand-in ./app-test

[DBus (name = "com.tolm.VirtualInputStandIn.Control")]
interface StandIn : Object {
    public abstract void reset () throws Error;
    public abstract void set_port_answer (int port, bool answer) throws Error;
    public abstract void set_port_error (int port, string name, string message) throws Error;
}

// The application: switches a port on; says "on", "refused" or the error's D-Bus name.
string switch_on (int port) {
    try {
        bool answer;
        VirtualInput.port_activate (port, out answer);
        return answer ? "on" : "refused";
    } catch (Error error) {
        return DBusError.get_remote_error (error);
    }
}

void expect (string what, string got, string wanted) {
    if (got != wanted)
        error ("%s: '%s', not '%s'", what, got, wanted);
    print ("%s: %s\n", what, got);
}

int main () {
    try {
        StandIn stand_in = Bus.get_proxy_sync (BusType.SYSTEM, "com.tolm.VirtualInput",
                                               "/com/tolm/VirtualInputStandIn");
        stand_in.reset ();
        expect ("port 2", switch_on (2), "on");
        stand_in.set_port_answer (2, false);
        expect ("port 2 told to answer false", switch_on (2), "refused");
        stand_in.set_port_error (2, "com.example.Error.Busy", "Port 2 is in use");
        expect ("port 2 told to fail", switch_on (2), "com.example.Error.Busy");
    } catch (Error e) {
        printerr ("%s\n", e.message);
        return 1;
    }
    return 0;
}
