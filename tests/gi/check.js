#!/usr/bin/gjs
// SPDX-License-Identifier: LGPL-2.1-or-later
// The library from GJS through its typelib: one answer and one error.
imports.gi.versions.VirtualInput = '1.0';
const {GLib, Gio, VirtualInput} = imports.gi;

function fail(message) {
    printerr(`FAIL: ${message}`);
    imports.system.exit(1);
}

// GJS 1.74 does not drop the skipped boolean: it returns [true, value].
function value(returned) {
    return Array.isArray(returned) && returned[0] === true ? returned[1] : returned;
}

const ports = value(VirtualInput.number_of_ports());
if (ports !== 8)
    fail(`number_of_ports() gave ${ports}, not the stand-in's 8`);
const accepted = value(VirtualInput.port_activate(3));
if (accepted !== true)
    fail(`port_activate(3) gave ${accepted}, not true`);

let error = null;
try {
    VirtualInput.port_activate(-1);
} catch (e) {
    error = e;
}
if (!(error instanceof GLib.Error))
    fail(`port_activate(-1) did not throw a GLib.Error: ${error}`);
if (!error.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.INVALID_ARGUMENT))
    fail(`port_activate(-1) threw ${error}, not G_IO_ERROR_INVALID_ARGUMENT`);
print('ok');
