#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, then builds and runs every test suite.
set -eu
cd "$(dirname "$0")/.."
# Build on every core unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
sh scripts/setup.sh native cross gi device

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

run_preset default
# The library and the suites under AddressSanitizer and UBSan; the default
# preset's run includes the suites under valgrind (label valgrind).
run_preset asan
# The same suites built for 64-bit Arm, under qemu-aarch64 -cpu max.
run_preset aarch64
# The Debian packages, native and arm64, built from this tree and checked;
# the native ones installed into a fresh Debian 12 root, where the installed
# tests run.
sh scripts/packages.sh
# The arm64 packages on an emulated arm64 Debian device: its kernel, systemd
# and system bus (scripts/device.sh; the image is cached).
sh scripts/device.sh build/packages/arm64
