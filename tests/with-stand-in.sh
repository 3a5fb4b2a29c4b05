#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks testkit/with-stand-in.sh: the bus works with TMPDIR and the
# stand-in's path full of what the D-Bus address, the bus's XML and the
# Exec line must escape; the stand-in's options reach it as they were
# given; the command's exit status comes back, and 2 with a message when
# the bus cannot be set up; on INT, TERM or HUP, to the script or to its
# process group, the command gets the signal once, and the script ends the
# bus and leaves no directory behind, even if the bus's process missed the
# first TERM. With --template, python-dbusmock and the template play the
# service on a bus of their own, with no system bus, and the bus starts the
# mock again after it exits; the stand-in, given its activation file, can
# make itself not installed.
#
# Usage: with-stand-in.sh SCRIPT STAND_IN TEMPLATE
set -eu
script=$(readlink -f -- "$1") stand_in=$(readlink -f -- "$2") template=$(readlink -f -- "$3")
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

# The stand-in's options, with or without "--" after them; one full of
# what the Exec line must escape reaches the stand-in as it was given (in
# ASCII: the stand-in, in the C locale, takes no other text).
# shellcheck disable=SC2086
for end in "" "--"; do
    out=$(sh "$script" "$stand_in" --max-ports=3 --answer=false $end $get_max_ports 2>&1) ||
        fail "--max-ports=3 $end: $out"
    case "$out" in *"uint32 3"*) ;; *) fail "--max-ports=3 $end: Get answered '$out'" ;; esac
done
odd_option="--answer=${odd% *}"
# shellcheck disable=SC2086
out=$(LC_ALL=C sh "$script" "$stand_in" "$odd_option" $get_max_ports 2>&1) &&
    fail "the stand-in took $odd_option"
case "$out" in
*"--answer takes true or false, not '${odd_option#--answer=}'"*) ;;
*) fail "$odd_option did not reach the stand-in as it was: $out" ;;
esac

# A relative TMPDIR, and a command that changes its directory: the bus's
# files and its address are absolute.
mkdir "$tmp/rel"
# shellcheck disable=SC2086
out=$(cd "$tmp" && TMPDIR=rel sh "$script" "$stand_in" sh -c 'cd / && exec "$@"' sh $get_max_ports 2>&1) ||
    fail "a TMPDIR of 'rel': $out"
case "$out" in *"uint32 8"*) ;; *) fail "a TMPDIR of 'rel': Get answered '$out'" ;; esac
[ -z "$(ls -A "$tmp/rel")" ] || fail "a TMPDIR of 'rel': left in it: $(ls -A "$tmp/rel")"

# The exit status and what is printed: WHAT|STATUS|MESSAGE|LINE, LINE run
# by sh with the script, the stand-in and this test's directory as $1, $2
# and $3; MESSAGE is what standard error must hold ("" for nothing).
mkdir "$tmp/installed"
cp "$script" "$tmp/installed/virtual-input-with-stand-in"
chmod 755 "$tmp/installed/virtual-input-with-stand-in"
check_exit() (
    status=0
    err=$(sh -c "$4" sh "$script" "$stand_in" "$tmp" 2>&1 > "$tmp/exit.out") || status=$?
    [ "$status" = "$2" ] || fail "$1: exit status $status, not $2; it said: $err"
    if [ -z "$3" ]; then
        [ -z "$err" ] || fail "$1: it said '$err'"
    else
        case "$err" in *"$3"*) ;; *) fail "$1: it said '$err', not '$3'" ;; esac
    fi
    [ "$failures" = 0 ]
)
# shellcheck disable=SC2016
while IFS='|' read -r what wanted message line; do
    check_exit "$what" "$wanted" "$message" "$line" || failures=$((failures + 1))
done <<'CASES'
the command's status|3||sh "$1" "$2" sh -c 'exit 3'
no stand-in at the path|2|with-stand-in.sh: no stand-in executable at '/nonexistent/stand-in'|sh "$1" /nonexistent/stand-in true
a TMPDIR that does not exist|2|with-stand-in.sh: cannot make a directory in /nonexistent|TMPDIR=/nonexistent sh "$1" "$2" true
standard input closed: the command runs, with it closed|0||sh "$1" "$2" sh -c 'if read -r x; then exit 1; fi; echo ran > "$0"' "$3/ran" <&-
no command|2|usage: with-stand-in.sh STAND_IN_EXECUTABLE|sh "$1" "$2"
installed, its usage names it|2|usage: virtual-input-with-stand-in STAND_IN_EXECUTABLE|"$3/installed/virtual-input-with-stand-in" "$2"
CASES
[ -s "$tmp/ran" ] || fail "standard input closed: the command did not run"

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

# A signal to the script's process group, as a terminal's Ctrl-C (or a
# kill of the group) sends it: the command, which counts what it gets (at
# once, as Python's handlers run) and ends by itself, gets it once.
count_signals='
import signal, sys, time
n = 0
def count(number, frame):
    global n
    n += 1
for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, count)
open(sys.argv[1], "w").write("started")
end = time.monotonic() + 1.5
while time.monotonic() < end:
    time.sleep(0.01)
open(sys.argv[1], "w").write(str(n))'
for signal in INT TERM HUP; do
    count="$tmp/group-$signal.count"
    : > "$count"
    setsid env --default-signal=INT sh "$script" "$stand_in" python3 -c "$count_signals" "$count" < /dev/null &
    wrapper=$!
    for i in $(seq 500); do [ -s "$count" ] && break; sleep 0.01; done
    kill -s "$signal" -- "-$wrapper"
    wait "$wrapper" || true
    got=$(cat "$count")
    [ "$got" = 1 ] || fail "$signal to the group: the command got it $got times, not once"
done

# A bus whose process misses the first TERM (one that came before it ran
# dbus-daemon): the script still ends it, and ends.
mkdir "$tmp/deaf" "$tmp/deaf-tmp"
real_daemon=$(command -v dbus-daemon)
cat > "$tmp/deaf/dbus-daemon" <<DEAF
#!/bin/sh
trap '' TERM
echo \$\$ > "$tmp/deaf.pid"
sleep 0.5
exec "$real_daemon" "\$@"
DEAF
chmod 755 "$tmp/deaf/dbus-daemon"
PATH="$tmp/deaf:$PATH" TMPDIR="$tmp/deaf-tmp" sh "$script" "$stand_in" true &
wrapper=$!
for i in $(seq 500); do [ -s "$tmp/deaf.pid" ] && break; sleep 0.01; done
kill -TERM "$wrapper"
for i in $(seq 100); do kill -0 "$wrapper" 2> /dev/null || break; sleep 0.1; done
if kill -0 "$wrapper" 2> /dev/null; then
    fail "a bus that missed the first TERM: the script still waits after 10 s"
    kill -KILL "$wrapper"
fi
wait "$wrapper" || true
if kill -0 "$(cat "$tmp/deaf.pid")" 2> /dev/null; then
    fail "a bus that missed the first TERM: it still runs"
    kill -KILL "$(cat "$tmp/deaf.pid")"
fi
[ -z "$(ls -A "$tmp/deaf-tmp")" ] || fail "a bus that missed the first TERM: left behind: $(ls -A "$tmp/deaf-tmp")"

# The commands of Testing an application, on a machine with no system bus;
# each call's reply or error on a line.
helpers='
call() {
    dest=$1 path=$2 method=$3
    shift 3
    gdbus call --system --dest "$dest" --object-path "$path" --method "$method" "$@" 2>&1 || true
}
port_activate() {
    call com.tolm.VirtualInput "/com/tolm/VirtualInput/Port/$1" com.tolm.VirtualInput.Port.Activate
}'
if /usr/bin/python3 -c 'import dbusmock' 2> /dev/null; then
    out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-system-bus sh "$script" --template="$template" \
        --parameters='{"MaxPorts": 4, "Answers": {"2": false}}' -- sh -c "
        $helpers
        call com.tolm.VirtualInput /com/tolm/VirtualInput org.freedesktop.DBus.Properties.Get \
            com.tolm.VirtualInput MaxPorts
        port_activate 2
        call com.tolm.VirtualInput /com/tolm/VirtualInput org.freedesktop.DBus.Mock.SetPortExit 1
        port_activate 1
        port_activate 1" 2>&1) || fail "--template: $out"
    expected="(<uint32 4>,)
(false,)
()
Error: GDBus.Error:org.freedesktop.DBus.Error.NoReply: Message recipient disconnected from message bus without replying
(true,)"
    [ "$out" = "$expected" ] || fail "--template gave '$out', not '$expected'"
else
    echo "skipped: --template needs python3-dbusmock"
fi
out=$(sh "$script" "$stand_in" --parameters='{}' true 2>&1) && fail "--parameters went to the stand-in"
case "$out" in *"only --template takes --parameters"*) ;; *) fail "--parameters: '$out'" ;; esac

out=$(sh "$script" "$stand_in" sh -c "
    $helpers
    call com.tolm.VirtualInput /com/tolm/VirtualInputStandIn \
        com.tolm.VirtualInputStandIn.Control.SetStartFault not-installed
    port_activate 2
    call com.tolm.VirtualInputStandIn /com/tolm/VirtualInputStandIn \
        com.tolm.VirtualInputStandIn.Control.Reset
    port_activate 2" 2>&1) || fail "not-installed: $out"
expected="()
Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name com.tolm.VirtualInput was not provided by any .service files
()
(true,)"
[ "$out" = "$expected" ] || fail "not-installed gave '$out', not '$expected'"

# A start fault that no later instance takes goes with the bus.
mkdir "$tmp/fault"
out=$(TMPDIR="$tmp/fault" sh "$script" "$stand_in" sh -c "
    $helpers
    call com.tolm.VirtualInput /com/tolm/VirtualInputStandIn \
        com.tolm.VirtualInputStandIn.Control.SetStartFault exit-on-get-all" 2>&1) ||
    fail "a start fault left: $out"
[ "$out" = "()" ] || fail "a start fault left: SetStartFault gave '$out'"
[ -z "$(ls -A "$tmp/fault")" ] || fail "a start fault left: in TMPDIR: $(ls -A "$tmp/fault")"

# A stand-in killed while not installed: the bus starts the next one by the
# control name, for Reset(), and that one installs the service again.
out=$(sh "$script" "$stand_in" sh -c "
    $helpers
    call com.tolm.VirtualInput /com/tolm/VirtualInputStandIn \
        com.tolm.VirtualInputStandIn.Control.SetStartFault not-installed
    pid=\$(call org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID com.tolm.VirtualInputStandIn)
    pid=\${pid#(uint32 }
    kill -KILL \${pid%,)}
    while [ -d /proc/\${pid%,)} ] && ! grep -q '^[^)]*) Z' /proc/\${pid%,)}/stat; do sleep 0.01; done
    while [ \"\$(call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
        com.tolm.VirtualInputStandIn)\" = '(true,)' ]; do sleep 0.01; done
    port_activate 2
    call com.tolm.VirtualInputStandIn /com/tolm/VirtualInputStandIn \
        com.tolm.VirtualInputStandIn.Control.Reset
    port_activate 2" 2>&1) || fail "not-installed, killed: $out"
expected="()
Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name com.tolm.VirtualInput was not provided by any .service files
()
(true,)"
[ "$out" = "$expected" ] || fail "not-installed, killed, gave '$out', not '$expected'"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "with-stand-in.sh: ok"
