#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the project's arm64 packages on an emulated arm64 Debian device, of
# this machine's release (Debian 12 on CI's), which its packages are for:
# Debian's arm64 kernel under qemu-system-aarch64 -M virt -cpu max (TCG,
# BTI and PAC enforced), systemd and the stock system bus. The device
# boots with ssh on a port of 127.0.0.1 that qemu's own network, which
# leads nowhere else, forwards, and scripts/board.sh runs the job on it as
# on a real board: it installs the project, sets the stand-in up as the
# system service as docs/on-the-device.md shows it, runs the checks of
# tests/device/guest.sh and the figures, and undoes it all. Then the same
# image boots with dbus-broker as the system bus, under LAVA's dispatcher
# as a lab runs it (tests/device/lava/run.sh; over ssh where this release
# has no lava-dispatcher), for the steps whose outcome depends on the bus,
# each a LAVA test case. This prints a summary and fails if any check did.
#
# Usage: device.sh [PACKAGE_DIR]   (default build/packages/arm64, which
# scripts/packages.sh writes). The device takes the packages a device image
# would: the library, its typelib, the stand-in and the installed tests. The
# image is made once from Debian's archive and cached in
# /var/cache/libvirtualinput-device (made anew when what makes it changes).
# Results: build/device/results, the device's console build/device/console.log;
# on dbus-broker under LAVA, build/device/lava-dbus-broker: lava.log,
# lava-run's log (the console's lines among them), and the job and device
# it ran; over ssh, build/device/results-dbus-broker and
# console-dbus-broker.log.
# VIRTUAL_INPUT_DEVICE_CPU=cortex-a72 emulates a CPU without BTI and PAC
# (tests/device/vm.sh). VIRTUAL_INPUT_DEVICE_STEPS=A,B,... runs only the
# steps of tests/device/guest.sh named, on both boots, with what they need.
set -eu
cd "$(dirname "$0")/.."

# A device that has not powered off after this many seconds is killed.
timeout=1800
# The second stage of making the image runs under emulation too.
build_timeout=1500
# How long the device may take to answer on ssh once it is started.
ssh_timeout=300

packages=${1:-build/packages/arm64}
results=$PWD/build/device/results
console=$PWD/build/device/console.log
. tests/device/vm.sh

work="" qemu_pid="" board_pid="" lava_pid="" locked=""
cleanup() {
    status=$?
    [ -z "$board_pid" ] || kill "$board_pid" 2>/dev/null || true
    # (It stops its lava-run, and lava-run its device.)
    [ -z "$lava_pid" ] || { kill "$lava_pid" 2>/dev/null && wait "$lava_pid"; } || true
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
# The device's share holds the key that root's ssh login takes, made anew
# for each run.
mkdir "$work/share"
ssh-keygen -q -t ed25519 -N '' -C virtualinput-device -f "$work/key"
cp "$work/key.pub" "$work/share/authorized_keys"
# The image holds what the packages depend on.
device_debs "$packages" "$work/debs"

kernel_dir=$(device_kernel)
make_initrd "$kernel_dir" "$work/initrd.gz"
list=$(image_packages "$work/debs")
started=$(date +%s)
make_image "$list" "$work/initrd.gz" "$build_timeout"
built=$(date +%s)

# A port of 127.0.0.1 that nothing listens on.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key=$(device_host_key) || { echo "device: no ssh host key in the image" >&2; exit 1; }
echo "[127.0.0.1]:$port $key" > "$work/known_hosts"
set -- -i "$work/key" -o IdentitiesOnly=yes -o UserKnownHostsFile="$work/known_hosts" \
    -o StrictHostKeyChecking=yes -o ConnectTimeout=10
target=root@127.0.0.1:$port

mkdir -p "${console%/*}"
# -cpu max has BTI and PAC: there, the checks require them.
require=""
[ -n "${VIRTUAL_INPUT_DEVICE_CPU:-}" ] || require=--require-bti-pac

# The same image boots twice: with dbus-daemon, the image's system bus,
# for the whole job over ssh, then with dbus-broker for the steps whose
# outcome depends on the bus (guest.sh's bus_steps), as a LAVA job that
# LAVA's dispatcher runs (tests/device/lava/run.sh). Debian 13 has no
# lava-dispatcher (only lavacli): there, and with VIRTUAL_INPUT_DEVICE_LAVA=0,
# the dbus-broker boot goes over ssh too.
# (wait_device keeps qemu's status in device_status: the jobs' is board_status.)
lava=""
if [ "${VIRTUAL_INPUT_DEVICE_LAVA:-1}" != 0 ] && command -v lava-run > /dev/null; then
    lava=1
fi
board_status=0 summary=""
for device_bus in dbus-daemon dbus-broker; do
    steps="" bus_results=$results bus_console=$console
    if [ "$device_bus" != dbus-daemon ]; then
        steps=--bus-steps bus_results=$results-$device_bus bus_console=${console%.log}-$device_bus.log
    fi
    [ -z "${VIRTUAL_INPUT_DEVICE_STEPS:-}" ] || steps="--steps $VIRTUAL_INPUT_DEVICE_STEPS"
    if [ "$device_bus" = dbus-broker ] && [ -n "$lava" ]; then
        bus_results=${results%/*}/lava-$device_bus
        echo "device: booting with dbus-broker as the system bus, under lava-run"
        lava_started=$(date +%s)
        # In the background, so that an interrupt reaches this script at once.
        sh tests/device/lava/run.sh --bus "$device_bus" $steps $require --packages "$packages" \
            --results "$bus_results" --kernel "$kernel_dir/vmlinuz" --initrd "$work/initrd.gz" \
            --image "$device_cache/image.raw" &
        lava_pid=$!
        bus_status=0
        wait "$lava_pid" || bus_status=$?
        lava_pid=""
        summary="$summary, $device_bus under LAVA: $(($(date +%s) - lava_started)) s"
        [ "$bus_status" = 0 ] || board_status=$bus_status
        continue
    fi
    echo "device: booting with $device_bus as the system bus"
    booted=$(date +%s)
    start_device "$timeout" run "$device_cache/image.raw" "$work/initrd.gz" "$bus_console" "$work/share" "$port"
    up=""
    while [ -z "$up" ] && [ $(($(date +%s) - booted)) -lt "$ssh_timeout" ] && kill -0 "$qemu_pid" 2>/dev/null; do
        if ssh -p "$port" -o BatchMode=yes "$@" root@127.0.0.1 true 2>/dev/null; then
            up=$(date +%s)
        else
            sleep 2
        fi
    done
    if [ -z "$up" ]; then
        echo "device: no answer on ssh after $(($(date +%s) - booted)) s; the console's last lines:" >&2
        tail -n 30 "$bus_console" >&2
        exit 1
    fi
    echo "device: up after $((up - booted)) s, ssh on 127.0.0.1:$port"
    # In the background, so that an interrupt reaches this script at once.
    sh scripts/board.sh $require $steps --packages "$packages" --results "$bus_results" "$target" "$@" &
    board_pid=$!
    bus_status=0
    wait "$board_pid" || bus_status=$?
    board_pid=""
    finished=$(date +%s)
    ssh -p "$port" -o BatchMode=yes "$@" root@127.0.0.1 systemctl poweroff 2>/dev/null || true
    i=0
    while kill -0 "$qemu_pid" 2>/dev/null && [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done
    kill "$qemu_pid" 2>/dev/null && echo "device: killed, for it had not powered off" >&2
    wait_device || true

    summary="$summary, $device_bus: boot $((up - booted)) s, job $((finished - up)) s"
    if [ "$bus_status" != 0 ]; then
        board_status=$bus_status
        echo "device: the console's last lines ($device_bus):" >&2
        tail -n 15 "$bus_console" >&2
    fi
done
echo "device: image $((built - started)) s$summary"
exit "$board_status"
