#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the project's arm64 packages on an emulated arm64 Debian device, of
# this machine's release (Debian 12 on CI's), which its packages are for:
# Debian's arm64 kernel under qemu-system-aarch64 -M virt -cpu max (TCG,
# BTI and PAC enforced), systemd and the stock system bus. The device
# installs the project, sets the stand-in up as the system service as
# docs/on-the-device.md shows it, and runs the checks of tests/device/guest.sh
# and the figures; this prints a summary and fails if any check did.
#
# Usage: device.sh [PACKAGE_DIR]   (default build/packages/arm64, which
# scripts/packages.sh writes). The device takes the packages a device image
# would: the library, its typelib, the stand-in and the installed tests. The
# image is made once from Debian's archive and cached in
# /var/cache/libvirtualinput-device (made anew when what makes it changes).
# Results: build/device/results.
set -eu
cd "$(dirname "$0")/.."

# A device that has not powered off after this many seconds is killed.
timeout=900
# The second stage of making the image runs under emulation too.
build_timeout=1500

packages=${1:-build/packages/arm64}
results=$PWD/build/device/results
. tests/device/vm.sh

work="" qemu_pid="" locked=""
cleanup() {
    status=$?
    [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
    [ -z "$work" ] || rm -rf "$work"
    # What a failed or interrupted image build left behind.
    [ -z "$locked" ] || rm -rf "$device_cache/root" "$device_cache/image.part"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$device_cache"
# One device at a time per cache.
exec 9> "$device_cache/lock"
flock 9
locked=1

work=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-device-XXXXXX")
job=$work/job
mkdir -p "$job/service"

# The job share: the guest's script and its helper, the integrator's files
# as the source has them (the device checks the stand-in package's copies
# against them), and the packages.
cp tests/device/guest.sh tests/device/call.py "$job/"
cp examples/service/* "$job/service/"
mkdir "$job/debs"
for package in $device_own_packages; do
    cp "$packages/${package}_"*_arm64.deb "$job/debs/" 2>/dev/null || {
        echo "device: no ${package}_*_arm64.deb in $packages (sh scripts/packages.sh makes them)" >&2
        exit 1
    }
done

kernel_dir=$(device_kernel)
make_initrd "$kernel_dir" "$work/initrd.gz"
list=$(image_packages "$job/debs")
started=$(date +%s)
make_image "$list" "$work/initrd.gz" "$build_timeout"
built=$(date +%s)

rm -rf "$results"
mkdir -p "$results"
boot_device "$timeout" run "$device_cache/image.raw" "$work/initrd.gz" "$results/console.log" "$job" "$results" ||
    echo "device: qemu exited with status $? (124: killed after ${timeout} s)" >&2
finished=$(date +%s)

echo "device: image $((built - started)) s, boot and job $((finished - built)) s; results in $results"
if [ -f "$results/status" ]; then
    sed 's/^/  /' "$results/status"
fi
[ ! -f "$results/figures.md" ] || sed 's/^/    /' "$results/figures.md"
if [ ! -f "$results/exit" ]; then
    echo "device: the job did not finish; the console's last lines:" >&2
    tail -n 30 "$results/console.log" >&2
    [ ! -f "$results/job.log" ] || tail -n 30 "$results/job.log" >&2
    exit 1
fi
failed=$(cat "$results/exit")
if [ "$failed" != 0 ]; then
    for log in $(sed -n 's/^FAIL \([^:]*\):.*/\1/p' "$results/status"); do
        echo "--- $log" >&2
        tail -n 30 "$results/steps/$log.log" >&2
    done
    echo "device: $failed step(s) failed" >&2
    exit 1
fi
echo "device: every step passed"
