#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the device's checks as a LAVA job on the emulated arm64 device, with
# LAVA's own dispatcher (lava-run, no server): renders the device dictionary
# from LAVA's qemu device type and the job from emulated-device.yaml, with
# virtualinput-device.yaml inline, and reads each test case's result from
# lava-run's log. Fails if a case did not pass or the job did not complete.
#
# Usage: run.sh --bus BUS [--bus-steps | --steps A,B,...] [--require-bti-pac] --packages DIR
#               --results DIR --kernel VMLINUZ --initrd INITRD --image IMAGE
#        run.sh --job-tar FILE --packages DIR
# The second writes the job's directory as a tar, for a lab's job
# (board.yaml) to take to a real board, and runs nothing.
# LAVA's device types are lava-server's, unpacked into the device's cache
# (tests/device/vm.sh). VIRTUAL_INPUT_DEVICE_CPU as in vm.sh.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)

usage="usage: run.sh --bus BUS [--bus-steps | --steps A,B,...] [--require-bti-pac] --packages DIR --results DIR --kernel VMLINUZ --initrd INITRD --image IMAGE
       run.sh --job-tar FILE --packages DIR"
bus="" steps=all require=0 packages="" results="" kernel="" initrd="" image="" job_tar=""
while [ $# -gt 0 ]; do
    case "$1" in
    --bus) bus=$2 && shift ;;
    --bus-steps) steps=bus ;;
    --steps) steps=$2 && shift ;;
    --require-bti-pac) require=1 ;;
    --packages) packages=$2 && shift ;;
    --results) results=$2 && shift ;;
    --kernel) kernel=$2 && shift ;;
    --initrd) initrd=$2 && shift ;;
    --image) image=$2 && shift ;;
    --job-tar) job_tar=$2 && shift ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
if [ -n "$job_tar" ]; then
    [ -n "$packages" ] || { echo "$usage" >&2; exit 2; }
else
    for value in "$bus" "$packages" "$results" "$kernel" "$initrd" "$image"; do
        [ -n "$value" ] || { echo "$usage" >&2; exit 2; }
    done
fi

# lava-run keeps a job's files in /var/lib/lava/dispatcher/tmp/JOB_ID.
job_id=$$
work="" lava_pid="" lava_tmp=""
cleanup() {
    status=$?
    [ -z "$lava_pid" ] || kill "$lava_pid" 2>/dev/null || true
    [ -z "$lava_pid" ] || wait "$lava_pid" 2>/dev/null || true
    [ -z "$work" ] || rm -rf "$work"
    [ -z "$lava_tmp" ] || rm -rf "$lava_tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
work=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-lava-XXXXXX")

# The job's directory, as scripts/board.sh makes it, as a tar that LAVA
# unpacks into the initrd at /virtualinput.
. "$top/tests/device/vm.sh"
# (vm.sh takes the tree from the working directory; this runs from anywhere.)
device_dir=$top/tests/device
make_job "$work/job" "$packages"
tar -C "$work/job" -cf "$work/job.tar" .
if [ -n "$job_tar" ]; then
    cp "$work/job.tar" "$job_tar"
    echo "lava: the job's directory is in $job_tar"
    exit 0
fi
device_types=$(lava_device_types)
# The device's disk: a qcow2 on top of the cached image, which stays as it is.
qemu-img create -q -f qcow2 -b "$(realpath "$image")" -F raw "$work/rootfs.qcow2"

/usr/bin/python3 "$here/lava.py" job BUS="$bus" STEPS="$steps" REQUIRE_BTI_PAC="$require" \
    CPU="${VIRTUAL_INPUT_DEVICE_CPU:-max,pauth-impdef=on}" KERNEL="$(realpath "$kernel")" \
    INITRD="$(realpath "$initrd")" JOB="$work/job.tar" ROOTFS="$work/rootfs.qcow2" > "$work/job.yaml"
/usr/bin/python3 "$here/lava.py" device "$device_types" "$work/job.yaml" > "$work/device.yaml"

# The results replace only an earlier run's (which has lava.log).
if ! results_replaceable "$results" lava.log; then
    echo "lava: $results is not empty and holds no earlier results; give a new or empty directory" >&2
    exit 2
fi
rm -rf "$results"
mkdir -p "$results"
cp "$work/job.yaml" "$work/device.yaml" "$results/"
echo "lava: lava-run, job $job_id, on the emulated device with $bus"
# In the background, so that a signal reaches this script at once.
lava_tmp=/var/lib/lava/dispatcher/tmp/$job_id
lava-run --job-id "$job_id" --output-dir "$work/output" --device "$work/device.yaml" \
    "$work/job.yaml" > "$results/lava-run.out" 2> "$results/lava.log" &
lava_pid=$!
lava_status=0
wait "$lava_pid" || lava_status=$?
lava_pid=""
[ "$lava_status" = 0 ] || echo "lava: lava-run exited $lava_status" >&2
/usr/bin/python3 "$here/lava.py" results "$results/lava.log"
