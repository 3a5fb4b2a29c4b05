#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command with a private bus as its system bus, on which the bus
# starts the stand-in service on the first call.
# Usage: with-stand-in.sh STAND_IN_EXECUTABLE COMMAND [ARG...]
set -eu
[ $# -ge 2 ] || { echo "usage: with-stand-in.sh STAND_IN_EXECUTABLE COMMAND [ARG...]" >&2; exit 2; }
stand_in=$(readlink -f -- "$1")
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-bus-XXXXXX")
daemon='' command=''

# The daemon and the command are this script's children, so that it can end
# them: on INT, TERM and HUP the command gets the signal (before it runs, the
# script ends), and once the command has ended, the daemon goes and the
# directory with it.
cleanup() {
    [ -z "$daemon" ] || { kill -TERM "$daemon" 2> /dev/null || true; wait "$daemon" || true; }
    rm -rf "$dir"
}
on_signal() {
    [ -n "$command" ] || exit $((128 + $2))
    kill -"$1" "$command" 2> /dev/null || true
}
trap cleanup EXIT
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP

fail() {
    echo "with-stand-in.sh: $*" >&2
    exit 2
}
case "$stand_in$dir" in *'
'*) fail "a path with a newline cannot go into the bus's files" ;; esac

# A value in a D-Bus address: every byte but [-0-9A-Za-z_/.\] as %XX.
address_escape() {
    printf '%s' "$1" | od -An -v -tx1 | LC_ALL=C awk '
        { for (i = 1; i <= NF; i++) {
            n = index("0123456789abcdef", substr($i, 1, 1)) * 16 + index("0123456789abcdef", substr($i, 2, 1)) - 17
            if ((n >= 48 && n <= 57) || (n >= 65 && n <= 90) || (n >= 97 && n <= 122) ||
                n == 45 || n == 95 || n == 47 || n == 46 || n == 92)
                printf "%c", n
            else
                printf "%%%s", toupper($i) } }'
}
# Text in the bus's XML configuration.
xml_escape() {
    printf '%s' "$1" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g'
}
# One word for the Exec line: quoted as a shell would read it (dbus-daemon
# splits the line so), then with each backslash doubled, since the file
# unescapes its values first.
exec_quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" | sed 's/\\/\\\\/g'
}

address="unix:path=$(address_escape "$dir/system_bus_socket")"
mkdir "$dir/services"
cat > "$dir/services/com.tolm.VirtualInput.service" <<SERVICE
[D-BUS Service]
Name=com.tolm.VirtualInput
Exec=$(exec_quote "$stand_in")
SERVICE
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>$address</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$(xml_escape "$dir/services")</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF

# The daemon's own chatter goes to a log, shown if the command fails; the
# command's output stays its own. It prints its address once it listens.
dbus-daemon --nofork --config-file="$dir/bus.conf" --print-address=3 \
    3> "$dir/address" 2>> "$dir/bus.log" < /dev/null &
daemon=$!
while [ ! -s "$dir/address" ]; do
    kill -0 "$daemon" 2> /dev/null || { cat "$dir/bus.log" >&2; fail "dbus-daemon did not start"; }
    sleep 0.01
done

# As dbus-run-session would: the bus is the session bus too.
export DBUS_SYSTEM_BUS_ADDRESS="$address" DBUS_SESSION_BUS_ADDRESS="$address"
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE DBUS_SESSION_BUS_PID DBUS_SESSION_BUS_WINDOWID
# In the background, so that a signal reaches the traps above at once; with
# the script's standard input, and with INT and QUIT at their defaults, not
# ignored as the shell leaves them for a background command.
exec 3<&0
env --default-signal=INT,QUIT -- "$@" <&3 3<&- &
command=$!
exec 3<&-
# A trapped signal ends the wait early; wait again until the command is gone.
status=0
while :; do
    wait "$command" && status=0 || status=$?
    kill -0 "$command" 2> /dev/null || break
done
if [ "$status" != 0 ]; then
    grep -v 'Failed to set fd limit' "$dir/bus.log" >&2 || true
fi
exit "$status"
