#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Steers the stand-in from the shell with gdbus call, around an application:
# here a line of Python through the typelib, which activates a port and
# prints the answer or the error's D-Bus name. It runs itself under
# virtual-input-with-stand-in, with a stand-in of 4 ports, and stops at the
# first answer it did not expect.
#
#   sh steer-stand-in.sh
set -eu
stand_in=/usr/libexec/virtualinput/virtual-input-stand-in
if [ -z "${STEER_STAND_IN_BUS:-}" ]; then
    STEER_STAND_IN_BUS=1 exec virtual-input-with-stand-in "$stand_in" --max-ports=4 -- sh "$0"
fi

# A control call: the method, then its arguments as gdbus call takes them.
control() {
    method=$1
    shift
    gdbus call --system --dest com.tolm.VirtualInput --object-path /com/tolm/VirtualInputStandIn \
        --method "com.tolm.VirtualInputStandIn.Control.$method" "$@"
}

# The application.
app() {
    python3 -c 'import sys, gi
gi.require_version("VirtualInput", "1.0")
from gi.repository import Gio, GLib, VirtualInput
try:
    print(VirtualInput.port_activate(int(sys.argv[1])))
except GLib.Error as error:
    print(Gio.DBusError.get_remote_error(error))' "$1"
}

expect() {
    if [ "$2" = "$3" ]; then
        echo "$1: $2"
    else
        echo "$1: '$2', not '$3'" >&2
        exit 1
    fi
}

expect "MaxPorts, as --max-ports set it" \
    "$(gdbus call --system --dest com.tolm.VirtualInput --object-path /com/tolm/VirtualInput \
        --method org.freedesktop.DBus.Properties.Get com.tolm.VirtualInput MaxPorts)" "(<uint32 4>,)"
expect "port 2" "$(app 2)" True
expect "port 4" "$(app 4)" org.freedesktop.DBus.Error.UnknownObject

control SetPortAnswer 2 false > /dev/null
expect "port 2 told to answer false" "$(app 2)" False

control SetPortError 2 com.example.Error.Busy "'Port 2 is in use'" > /dev/null
expect "port 2 told to fail" "$(app 2)" com.example.Error.Busy

# What the service received: Activate three times on port 2, once on port 4.
calls=$(control GetCalls)
expect "Activate calls received" \
    "$(echo "$calls" | grep -o "'Activate'" | wc -l)" 4
control ClearCalls > /dev/null

control SetPortExit 3 > /dev/null
expect "port 3, whose service exits" "$(app 3)" org.freedesktop.DBus.Error.NoReply

# The bus starts the stand-in again, with its options but none of the calls.
expect "port 2 after the restart" "$(app 2)" True
control Reset > /dev/null
