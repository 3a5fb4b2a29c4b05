#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks that BTI is enforced: a library whose file claims BTI but whose
# code has no landing pads dies with SIGILL when its function is called
# through a pointer, and the same library built with landing pads answers.
# Usage: check-bti.sh BTI_LOAD FAULT_LIBRARY CONTROL_LIBRARY [EMULATOR...]
set -u
load=$1 fault=$2 control=$3
shift 3
# qemu-user and the kernel would both write a core file of the fault.
ulimit -c 0
failures=0

out=$("$@" "$load" "$control" 2>&1)
status=$?
if [ "$status" = 0 ] && [ "$out" = 42 ]; then
    echo "ok: the library with landing pads answers 42"
else
    echo "FAIL: the library with landing pads: exit $status, '$out'"
    failures=$((failures + 1))
fi

out=$("$@" "$load" "$fault" 2>&1)
status=$?
# A shell reports a death by signal N as 128 + N; SIGILL is 4.
if [ "$status" = 132 ]; then
    echo "ok: the library without landing pads dies with SIGILL"
else
    echo "FAIL: the library without landing pads: exit $status, not SIGILL (132): '$out'"
    failures=$((failures + 1))
fi
[ "$failures" = 0 ]
