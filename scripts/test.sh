#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, then builds and runs every test suite, on this
# machine's Debian release and, in a root of its own, on the other one.
set -eu
cd "$(dirname "$0")/.."
# Build on every core unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Everything the stages below install on this machine, at once: the other
# release's stage runs beside them and must not meet another apt here.
sh scripts/setup.sh native cross gi packages roots device rust

# Runs a stage and says how long it took.
stage() {
    name=$1
    shift
    started=$(date +%s)
    "$@"
    echo "test.sh: $name: $(($(date +%s) - started)) s"
}

# Configures, builds and tests one preset.
run_preset() {
    cmake --preset "$1"
    cmake --build --preset "$1"
    # VIRTUAL_INPUT_SKIP_SLOW=1 leaves out the test that waits out GIO's
    # 25 s time-out; CI runs it.
    if [ -n "${VIRTUAL_INPUT_SKIP_SLOW:-}" ]; then
        ctest --preset "$1" -LE slow
    else
        ctest --preset "$1"
    fi
}

# The other Debian release (13 here on Debian 12, 12 on Debian 13), in its
# own cached root: the default preset, the native packages with their
# checks, and autopkgtest on them (scripts/other-release.sh). It runs beside the
# stages below, which it shares nothing with, while they wait on buses and
# time-outs as much as on the processor.
# In a session of its own, so that all of it stops if this script does.
mkdir -p build
release_log=build/other-release.log
setsid sh -c 'started=$(date +%s); status=0; sh scripts/other-release.sh || status=$?
    echo "test.sh: the other release: $(($(date +%s) - started)) s"; exit $status' > "$release_log" 2>&1 &
release_pid=$!
# On the way out, the stage stops and this script waits until it has:
# its roots have the host's /dev and /proc mounted in them until its own
# clean-up has unmounted them, and whatever removes this tree (or the root
# this runs in) must not find them there.
stop_release() {
    [ -n "$release_pid" ] || return 0
    kill -TERM -- "-$release_pid" 2>/dev/null || true
    waited=0
    while kill -0 "$release_pid" 2>/dev/null && [ $waited -lt 120 ]; do
        sleep 1
        waited=$((waited + 1))
    done
    kill -KILL -- "-$release_pid" 2>/dev/null || true
    wait "$release_pid" 2>/dev/null || true
}
trap stop_release EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

stage "default preset" run_preset default
# The Rust crates against that build, natively and for arm64; on Debian 12
# they run in the other release's stage instead, and this says so.
stage rust sh scripts/rust.sh build/default
# The library and the suites under AddressSanitizer and UBSan; the default
# preset's run includes the suites under valgrind (label valgrind).
stage "asan preset" run_preset asan
# The same suites built for 64-bit Arm, under qemu-aarch64 -cpu max.
stage "aarch64 preset" run_preset aarch64
# The library, GIR, typelib and vapi on an arm64 sysroot in three SDK shapes
# (plain, Yocto, Buildroot), and Meson builds against them and the native one.
stage sysroot sh scripts/sysroot.sh build/aarch64 build/default
# The Debian packages, native and arm64, built from this tree and checked;
# the native ones tested with autopkgtest and piuparts in a fresh root of
# this release.
stage packages sh scripts/packages.sh

status=0
wait "$release_pid" || status=$?
release_pid=""
cat "$release_log"
[ "$status" = 0 ] || { echo "FAIL: the other release's stage (log: $release_log)" >&2; exit 1; }

# The arm64 packages on an emulated arm64 Debian device: its kernel, systemd
# and system bus (scripts/device.sh; the image is cached).
stage device sh scripts/device.sh build/packages/arm64
