#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs examples/nonblocking.c against the stand-in, with the port's answer
# held back, and checks that the program's main loop kept running while the
# call waited in its worker thread.
#
# Usage: nonblocking.sh SOURCE_DIR STAND_IN EXAMPLE [EMULATOR...]
set -eu
src=$1 stand_in=$2 example=$3
shift 3
port=3 delay_ms=1000
# The example ticks every 50 ms: 20 ticks in the delay, if never blocked. A
# main loop blocked by the call would see none, however slow the machine.
min_ticks=5

out=$(sh "$src/testkit/with-stand-in.sh" "$stand_in" sh -c '
    port=$1 delay=$2
    shift 2
    gdbus call --system --dest com.tolm.VirtualInput --object-path /com/tolm/VirtualInputStandIn \
        --method com.tolm.VirtualInputStandIn.Control.SetPortDelay "$port" "uint32 $delay" \
        > /dev/null 2>&1 || { echo "SetPortDelay failed"; exit 1; }
    exec "$@" "$port"' sh "$port" "$delay_ms" "$@" "$example" 2>&1) || {
    echo "FAIL: the example exited with $?: $out" >&2
    exit 1
}
echo "$out"
echo "$out" | head -n 1 | grep -qx "port $port: activated" ||
    { echo "FAIL: the call did not succeed" >&2; exit 1; }
ticks=$(echo "$out" | sed -n 's/^main loop ticks while the call waited: \([0-9]*\)$/\1/p')
[ -n "$ticks" ] || { echo "FAIL: the example did not say how often its main loop ran" >&2; exit 1; }
[ "$ticks" -ge "$min_ticks" ] ||
    { echo "FAIL: the main loop ran $ticks times in ${delay_ms} ms, fewer than $min_ticks" >&2; exit 1; }
