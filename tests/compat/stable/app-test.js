// SPDX-License-Identifier: LGPL-2.1-or-later
// An application's test in GJS, on the stand-in, steered through a proxy
// that GJS makes from the control interface's installed XML.
//
//   virtual-input-with-stand-in /usr/libexec/virtualinput/virtual-input-stand-in gjs app-test.js
imports.gi.versions.VirtualInput = '1.0';
const {Gio, GLib, VirtualInput} = imports.gi;

const xml = GLib.file_get_contents(
    '/usr/share/dbus-1/interfaces/com.tolm.VirtualInputStandIn.Control.xml')[1];
const StandIn = Gio.DBusProxy.makeProxyWrapper(new TextDecoder().decode(xml));
const standIn = new StandIn(Gio.DBus.system, 'com.tolm.VirtualInput', '/com/tolm/VirtualInputStandIn');

// The application: switches a port on; says 'on', 'refused' or the error's D-Bus name.
function switchOn(port) {
    try {
        // GJS 1.74 returns the gboolean as well: [true, answer].
        const answer = [].concat(VirtualInput.port_activate(port)).pop();
        return answer ? 'on' : 'refused';
    } catch (e) {
        return Gio.DBusError.get_remote_error(e);
    }
}

function expect(what, got, wanted) {
    if (got !== wanted)
        throw new Error(`${what}: '${got}', not '${wanted}'`);
    print(`${what}: ${got}`);
}

standIn.ResetSync();
expect('port 2', switchOn(2), 'on');
standIn.SetPortAnswerSync(2, false);
expect('port 2 told to answer false', switchOn(2), 'refused');
standIn.SetPortErrorSync(2, 'com.example.Error.Busy', 'Port 2 is in use');
expect('port 2 told to fail', switchOn(2), 'com.example.Error.Busy');
const [calls] = standIn.GetCallsSync();
expect('Activate calls received', calls.filter(call => call[2] === 'Activate').length, 3);
