#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command with a private bus as its system bus, on which the bus
# starts the stand-in service on the first call.
# Usage: with-stand-in.sh STAND_IN_EXECUTABLE [STAND_IN_OPTION...] [--] COMMAND [ARG...]
# The stand-in's options (virtual-input-stand-in(1)) begin with "--".
set -eu
stand_in=$(readlink -f "$1")
shift
# Each option single-quoted for the bus's shell-like reading of the Exec
# line, its backslashes doubled for the file's own escapes.
options=""
while [ $# -gt 0 ]; do
    case "$1" in
    --) shift; break ;;
    --*) options="$options '$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e "s/'/'\\\\\\\\''/g")'"; shift ;;
    *) break ;;
    esac
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-bus-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/services"
cat > "$dir/services/com.tolm.VirtualInput.service" <<SERVICE
[D-BUS Service]
Name=com.tolm.VirtualInput
Exec=$stand_in$options
SERVICE
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
# The daemon's own chatter goes to a log, shown if the command fails; the
# command's output stays its own.
cat > "$dir/dbus-daemon" <<DAEMON
#!/bin/sh
exec dbus-daemon "\$@" 2>> "$dir/bus.log"
DAEMON
chmod +x "$dir/dbus-daemon"
# dbus-run-session owns the daemon: it goes when the command ends.
dbus-run-session --dbus-daemon="$dir/dbus-daemon" --config-file="$dir/bus.conf" -- "$@" || {
    status=$?
    grep -v 'Failed to set fd limit' "$dir/bus.log" >&2 || true
    exit $status
}
