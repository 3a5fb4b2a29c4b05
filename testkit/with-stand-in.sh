#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a command with a private bus as its system bus, on which the bus
# starts the stand-in service on the first call, or with --template the
# python-dbusmock template in its place.
# Usage: virtual-input-with-stand-in STAND_IN_EXECUTABLE [STAND_IN_OPTION...] [--] COMMAND [ARG...]
# (testkit/with-stand-in.sh in the source tree).
# The stand-in's options (virtual-input-stand-in(1)) begin with "--".
set -eu
# The name it was run by: virtual-input-with-stand-in when installed.
program=${0##*/}
usage="usage: $program STAND_IN_EXECUTABLE [STAND_IN_OPTION...] [--] COMMAND [ARG...]
       $program --template=TEMPLATE [--parameters=JSON] [--] COMMAND [ARG...]"
daemon='' command='' dir='' own_group=yes

fail() {
    echo "$program: $*" >&2
    exit 2
}
usage_error() {
    echo "$usage" >&2
    exit 2
}

# Whether process $1 is gone or has ended (a zombie until it is waited for).
ended() {
    case "$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2> /dev/null)" in '' | Z) return 0 ;; esac
    return 1
}

# The daemon and the command are this script's children, so that it can end
# them: on INT, TERM and HUP the command gets the signal (before it runs, the
# script ends), and once the command has ended, the daemon goes and the
# directory with it. A child started just before a signal came may not be
# in $daemon or $command yet, but it is in $!. A TERM that reaches the
# daemon's process before it runs dbus-daemon is lost, so it is sent until
# the daemon has gone.
cleanup() {
    [ -n "$daemon" ] || daemon=${!:-}
    if [ -n "$daemon" ]; then
        cleanup_tries=0
        while ! ended "$daemon" && [ $cleanup_tries -lt 500 ]; do
            kill -TERM "$daemon" 2> /dev/null || true
            sleep 0.01
            cleanup_tries=$((cleanup_tries + 1))
        done
        kill -KILL "$daemon" 2> /dev/null || true
        wait "$daemon" || true
    fi
    [ -z "$dir" ] || rm -rf "$dir"
}
# The signal goes to the command unless the command got it itself: it runs
# in a process group of its own unless its standard input is a terminal,
# which it may read; there it shares this script's group, which the
# terminal's INT, QUIT and HUP reach whole, and only TERM is passed on.
on_signal() {
    if [ -z "$command" ] && [ -n "$daemon" ] && [ "${!:-}" != "$daemon" ]; then
        command=${!:-}
    fi
    [ -n "$command" ] || exit $((128 + $2))
    [ -z "$own_group" ] && [ "$1" != TERM ] && return 0
    # Until the command's process runs the command (it is this script's
    # forked shell, then env, then setsid), a signal could be lost.
    signal_tries=0
    while [ $signal_tries -lt 100 ] && ! ended "$command" &&
        case "$(readlink "/proc/$command/exe" 2> /dev/null)" in
        "$shell_exe") [ "$(tr '\0' ' ' < "/proc/$command/cmdline" 2> /dev/null)" = "$self" ] ;;
        */env | */setsid) true ;;
        *) false ;;
        esac; do
        sleep 0.01
        signal_tries=$((signal_tries + 1))
    done
    kill -"$1" "$command" 2> /dev/null || true
}
trap cleanup EXIT
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP
shell_exe=$(readlink /proc/$$/exe) self=$(tr '\0' ' ' < /proc/$$/cmdline)

# --template: python-dbusmock, with the template, is the service that the
# bus starts.
template=''
case "${1:-}" in --template=*) template=${1#--template=} ;; esac
[ $# -ge 2 ] || usage_error
if [ -n "$template" ]; then
    [ -f "$template" ] || fail "no python-dbusmock template at '$template'"
    python=/usr/bin/python3
    [ -x "$python" ] || fail "the template needs $python, with python-dbusmock"
else
    [ -f "$1" ] && [ -x "$1" ] || fail "no stand-in executable at '$1'"
fi
stand_in=$(readlink -f -- "${template:-$1}")
shift
# Absolute, for the bus reads its service directory relative to its
# configuration file, and the command may change its directory.
dir=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-bus-XXXXXX" 2> /dev/null) ||
    fail "cannot make a directory in ${TMPDIR:-/tmp}"
dir=$(readlink -f -- "$dir") || fail "cannot resolve ${TMPDIR:-/tmp}"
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

# The stand-in's options, up to the command or a "--": the bus starts it
# with them every time.
options=''
while [ $# -gt 0 ]; do
    case "$1" in
    --) shift; break ;;
    *'
'*) fail "an option with a newline cannot go into the bus's files" ;;
    --parameters=*) [ -n "$template" ] || fail "only --template takes --parameters"
        options="$options -p $(exec_quote "${1#--parameters=}")"; shift ;;
    --*) [ -z "$template" ] || fail "the template takes --parameters=JSON, not '$1'"
        options="$options $(exec_quote "$1")"; shift ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || usage_error

address="unix:path=$(address_escape "$dir/system_bus_socket")"
mkdir "$dir/services"
# The stand-in knows its activation file, for SetStartFault("not-installed");
# python-dbusmock logs each call to a file of its own, not to the command's
# output.
if [ -n "$template" ]; then
    exec="$(exec_quote "$python") -m dbusmock --system --template $(exec_quote "$stand_in")$options"
    exec="$exec -l $(exec_quote "$dir/dbusmock.log")"
else
    exec="$(exec_quote "$stand_in")"
    exec="$exec $(exec_quote "--service-file=$dir/services/com.tolm.VirtualInput.service")$options"
fi
cat > "$dir/services/com.tolm.VirtualInput.service" <<SERVICE
[D-BUS Service]
Name=com.tolm.VirtualInput
Exec=$exec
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
# The bus passes its environment on to the service it starts: python-dbusmock
# finds the bus as its system bus, and the stand-in keeps the fault of
# SetStartFault() in the bus's directory, which goes with the bus.
DBUS_SYSTEM_BUS_ADDRESS="$address" TMPDIR="$dir" dbus-daemon --nofork --config-file="$dir/bus.conf" --print-address=3 \
    3> "$dir/address" 2>> "$dir/bus.log" < /dev/null &
daemon=$!
while [ ! -s "$dir/address" ]; do
    ! ended "$daemon" || { cat "$dir/bus.log" >&2; fail "dbus-daemon did not start"; }
    sleep 0.01
done

# As dbus-run-session would: the bus is the session bus too.
export DBUS_SYSTEM_BUS_ADDRESS="$address" DBUS_SESSION_BUS_ADDRESS="$address"
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE DBUS_SESSION_BUS_PID DBUS_SESSION_BUS_WINDOWID
# In the background, so that a signal reaches the traps above at once; with
# the script's standard input (closed if it is), and with INT and QUIT at
# their defaults, not ignored as the shell leaves them for a background
# command.
[ ! -t 0 ] || own_group=''
group=''
[ -z "$own_group" ] || group=setsid
if { true 3<&0; } 2> /dev/null; then
    exec 3<&0
    env --default-signal=INT,QUIT -- $group "$@" <&3 3<&- &
    command=$!
    exec 3<&-
else
    env --default-signal=INT,QUIT -- $group "$@" <&- &
    command=$!
fi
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
