#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the built libvirtualinput.so: exactly the three functions exported,
# no soname, only GLib and libc needed, and the hardening in place.
# Usage: check-library.sh LIBRARY [--bti]
set -u
lib=$1
want_bti=${2:-}
failures=0
READELF=${READELF:-readelf}

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}

[ -f "$lib" ] || { echo "no such file: $lib"; exit 1; }
dynamic=$($READELF -d -W "$lib")
segments=$($READELF -l -W "$lib")
symbols=$($READELF --dyn-syms -W "$lib")

exported=$(echo "$symbols" | awk '$5 != "LOCAL" && $7 != "UND" && $8 != "" && $4 != "SECTION" && $4 != "FILE" { print $8 }' \
    | grep -v '^Name$' | sort | tr '\n' ' ')
expected="virtual_input_number_of_ports virtual_input_port_activate virtual_input_port_deactivate "
if [ "$exported" = "$expected" ]; then pass "exports exactly: $exported"; else fail "exports '$exported', expected '$expected'"; fi

for name in virtual_input_number_of_ports virtual_input_port_activate virtual_input_port_deactivate; do
    line=$(echo "$symbols" | awk -v n="$name" '$8 == n || $8 ~ "^"n"@" { print }')
    case "$line" in
    *FUNC*GLOBAL*DEFAULT*" $name") pass "$name is a plain, unversioned global function" ;;
    *) fail "$name is not exported as a plain global function: '$line'" ;;
    esac
done

if echo "$dynamic" | grep -q '(SONAME)'; then fail "records a soname"; else pass "no soname"; fi

needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
expected_needed="libc.so.6 libgio-2.0.so.0 libglib-2.0.so.0 libgobject-2.0.so.0 "
# On 64-bit Arm the stack protector's canary, __stack_chk_guard, lives in
# the dynamic loader.
if $READELF -h "$lib" | grep -q 'Machine:.*AArch64'; then
    expected_needed="ld-linux-aarch64.so.1 $expected_needed"
fi
if [ "$needed" = "$expected_needed" ]; then pass "needs exactly: $needed"; else fail "needs '$needed', expected '$expected_needed'"; fi

if echo "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).*NOW'; then pass "BIND_NOW"; else fail "no BIND_NOW"; fi
if echo "$segments" | grep -q 'GNU_RELRO'; then pass "RELRO"; else fail "no GNU_RELRO segment"; fi
if echo "$dynamic" | grep -q '(TEXTREL)'; then fail "has text relocations"; else pass "no TEXTREL"; fi
if echo "$dynamic" | grep -q '(FLAGS).*TEXTREL'; then fail "TEXTREL flag set"; fi
stack=$(echo "$segments" | awk '$1 == "GNU_STACK" { print $7 }')
if [ "$stack" = "RW" ]; then pass "non-executable stack"; else fail "GNU_STACK flags '$stack', expected RW"; fi
if echo "$symbols" | grep -q '__stack_chk_fail'; then pass "stack protector in use"; else fail "no __stack_chk_fail: stack protector not in use"; fi
if $READELF -h "$lib" | grep -q 'DYN (Shared object file)'; then pass "position-independent shared object"; else fail "not a shared object"; fi

if [ "$want_bti" = "--bti" ]; then
    if $READELF -n "$lib" | grep -q 'AArch64 feature: BTI, PAC'; then pass "AArch64 feature: BTI, PAC"; else fail "no 'AArch64 feature: BTI, PAC' property note"; fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed for $lib"
    exit 1
fi
echo "all checks passed for $lib"
