#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks scripts/with-stand-in.sh: the bus works with TMPDIR and the
# stand-in's path full of what the D-Bus address, the bus's XML and the
# Exec line must escape; the command's exit status comes back; and on INT,
# TERM or HUP the script ends the command and the bus and leaves no
# directory behind.
#
# Usage: with-stand-in.sh SCRIPT STAND_IN
set -eu
script=$1 stand_in=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vi-with-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

# The command the script runs: a Get of MaxPorts, from the stand-in.
get_max_ports="dbus-send --system --print-reply=literal --dest=com.tolm.VirtualInput
/com/tolm/VirtualInput org.freedesktop.DBus.Properties.Get string:com.tolm.VirtualInput
string:MaxPorts"

# A name with a space, quotes, a backslash, and what a shell, XML or a D-Bus
# address would take for their own (short: the bus's socket path is at most
# 107 bytes).
odd="a 'b' \"c\" \\d \$e \`f\` %g &h <i> é"

# shellcheck disable=SC2086
check_get() { # WHAT TMPDIR STAND_IN
    out=$(TMPDIR=$2 sh "$script" "$3" $get_max_ports 2>&1) || { fail "$1: $out"; return; }
    case "$out" in *"uint32 8"*) ;; *) fail "$1: Get answered '$out'" ;; esac
    [ -z "$(ls -A "$2")" ] || fail "$1: left in TMPDIR: $(ls -A "$2")"
}

mkdir "$tmp/$odd" "$tmp/stand-in $odd" "$tmp/plain"
cp "$stand_in" "$tmp/stand-in $odd/stand-in"
check_get "a TMPDIR of '$tmp/$odd'" "$tmp/$odd" "$stand_in"
check_get "a stand-in at '$tmp/stand-in $odd/stand-in'" "$tmp/plain" "$tmp/stand-in $odd/stand-in"

status=0
sh "$script" "$stand_in" sh -c 'exit 3' || status=$?
[ "$status" = 3 ] || fail "the command exited with 3, the script with $status"

# Whether a process runs with @1 in its command line, this shell aside.
running_with() {
    for cmdline in /proc/[0-9]*/cmdline; do
        case "$({ tr '\0' ' ' < "$cmdline"; } 2> /dev/null)" in *"$1"*) return 0 ;; esac
    done
    return 1
}

for signal in INT TERM HUP; do
    dir="$tmp/$signal"
    mkdir "$dir"
    # As a shell with job control would start it: INT not ignored.
    TMPDIR=$dir env --default-signal=INT sh "$script" "$stand_in" \
        sh -c "echo \$\$ > '$dir.pid'; exec sleep 60" &
    wrapper=$!
    for i in $(seq 500); do [ -s "$dir.pid" ] && break; sleep 0.01; done
    [ -s "$dir.pid" ] || { fail "$signal: the command did not start"; kill "$wrapper"; continue; }
    command=$(cat "$dir.pid")
    bus=$(ls -d "$dir"/virtual-input-bus-*)
    running_with "$bus/bus.conf" || fail "$signal: no dbus-daemon with $bus/bus.conf"
    kill -"$signal" "$wrapper"
    status=0
    wait "$wrapper" || status=$?
    [ "$status" -gt 128 ] || fail "$signal: the script exited with $status"
    if kill -0 "$command" 2> /dev/null; then
        fail "$signal: the command still runs"
        kill "$command"
    fi
    ! running_with "$bus/bus.conf" || fail "$signal: dbus-daemon still runs"
    [ -z "$(ls -A "$dir")" ] || fail "$signal: left behind: $(ls -A "$dir")"
done

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "with-stand-in.sh: ok"
