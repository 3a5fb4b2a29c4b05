#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks scripts/device.sh and scripts/board.sh with no device: a fake ssh
# runs the board's commands here (its /tmp a directory of its own), a fake
# qemu-system-aarch64 runs until the job powers it off, and a fake job in
# place of tests/device/guest.sh writes what the real one writes. A failing
# step fails device.sh (and so the test command); board.sh stops the job on
# an interrupt and leaves nothing behind, keeps a user's files out of
# --results, takes relative paths from where it is run, and extracts the
# job as the board's own user's. The dbus-broker run goes through LAVA: a
# fake lava-run, which exits 0 whatever its cases did, as the real one
# does, logs them as the real one does, and a case that did not pass, or a
# job that did not complete, fails device.sh.
#
# Usage: board-over-ssh.sh SOURCE_DIR
set -eu
src=$(readlink -f -- "$1")
for tool in ssh-keygen cpio flock dpkg-deb setsid; do
    command -v "$tool" > /dev/null || { echo "SKIP: no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import jinja2, yaml' 2> /dev/null || { echo "SKIP: no Python jinja2 and yaml"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vi-board-XXXXXX")
cleanup() {
    for pid in $(cat "$tmp/fake/masters" 2> /dev/null); do kill "$pid" 2> /dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
failures=0
fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

# The scripts, in a tree of their own, for they write into it.
tree=$tmp/tree
mkdir -p "$tree/scripts" "$tree/tests/device" "$tree/examples"
cp "$src/scripts/board.sh" "$src/scripts/device.sh" "$tree/scripts/"
cp "$src/tests/device/vm.sh" "$src/tests/device/init" "$src/tests/device/setup-image.sh" \
    "$src/tests/device/call.py" "$tree/tests/device/"
cp -R "$src/tests/device/lava" "$tree/tests/device/"
cp -R "$src/examples/service" "$tree/examples/"

export FAKE="$tmp/fake"
mkdir -p "$FAKE/bin" "$FAKE/board-bin" "$FAKE/board-tmp"
: > "$FAKE/masters"

# The job, as tests/device/guest.sh's interface has it; FAKE_JOB says what
# it does: pass, fail (a step fails) or wait (until it is stopped).
cat > "$tree/tests/device/guest.sh" <<'JOB'
results=$VIRTUAL_INPUT_RESULTS
mkdir -p "$results/steps"
echo $$ > "$results/pid"
stopped() {
    echo "FAIL stopped: the job was stopped" | tee -a "$results/status"
    echo "$VIRTUAL_INPUT_UNDO" > "$FAKE/undone"
    echo 1 > "$results/exit"
    exit 0
}
trap stopped INT TERM HUP
stat -c %u "$VIRTUAL_INPUT_JOB/guest.sh" > "$results/owner"
echo "PASS install: the project installed" | tee -a "$results/status"
case "${FAKE_JOB:-pass}" in
fail)
    echo "FAIL missing-policy: no policy file" | tee -a "$results/status"
    echo "expected: error G_IO_ERROR_TIMED_OUT" > "$results/steps/missing-policy.log"
    echo 1 > "$results/exit" ;;
wait)
    echo started > "$FAKE/started"
    i=0
    while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    echo 0 > "$results/exit" ;;
*) echo 0 > "$results/exit" ;;
esac
JOB

# ssh: the options, the target, the command. A master (ControlMaster=auto)
# lives on as a process of its own until "-O exit", as ControlPersist's does.
cat > "$FAKE/bin/ssh" <<'SSH'
#!/bin/sh
set -u
master="" control="" operation=""
while [ $# -gt 0 ]; do
    case "$1" in
    -O) operation=$2; shift 2 ;;
    -o)
        case "$2" in
        ControlPath=*) control=${2#ControlPath=} ;;
        ControlMaster=auto) master=1 ;;
        esac
        shift 2 ;;
    -[ipJlF]) shift 2 ;;
    -*) shift ;;
    *) break ;;
    esac
done
shift
if [ "$operation" = exit ]; then
    [ ! -s "$control" ] || kill "$(cat "$control")" 2> /dev/null
    rm -f "$control"
    exit 0
fi
if [ -n "$master" ] && [ -n "$control" ] && [ ! -e "$control" ]; then
    setsid sleep 600 < /dev/null > /dev/null 2>&1 &
    echo $! > "$control"
    echo $! >> "$FAKE/masters"
fi
case "$*" in
true) exit 0 ;;
"systemctl poweroff") : > "$FAKE/poweroff"; exit 0 ;;
esac
command=$(printf '%s' "$*" | sed "s|/tmp/virtualinput-job-|$FAKE/board-tmp/virtualinput-job-|g")
PATH="$FAKE/board-bin:$PATH" exec sh -c "$command"
SSH
# The board is arm64.
cat > "$FAKE/board-bin/uname" <<'UNAME'
#!/bin/sh
[ "$*" = -m ] && echo aarch64 || exec /bin/uname "$@"
UNAME
# The device runs until the job powers it off, and exits 0.
cat > "$FAKE/bin/qemu-system-aarch64" <<'QEMU'
#!/bin/sh
# The console, which qemu makes (-serial file:PATH).
for arg in "$@"; do
    case "$arg" in file:*) echo "fake device console" > "${arg#file:}" ;; esac
done
while [ ! -e "$FAKE/poweroff" ]; do sleep 0.1; done
rm -f "$FAKE/poweroff"
QEMU
# lava-run: its log on standard error, a line per record, the cases' as
# lava-run 2023.01 writes them. FAKE_JOB: fail-lava (a case fails) or
# incomplete (the job ends before its last case); else every case passes.
# It exits 0, as lava-run does.
cat > "$FAKE/bin/lava-run" <<'LAVA'
#!/bin/sh
job=""
while [ $# -gt 0 ]; do
    case "$1" in --job-id | --output-dir | --device) shift 2 ;; *) job=$1; shift ;; esac
done
grep -q 'guest.sh' "$job" || { echo '{"lvl": "error", "msg": "no guest.sh in the job"}' >&2; exit 1; }
result() {
    printf '{"dt": "2026-01-01T00:00:00", "lvl": "results", "msg": {"case": "%s", "definition": "%s", "endtc": ! "9", "measurement": ! "3.0", "result": "%s", "units": "seconds"}}\n' "$@" >&2
}
echo '{"dt": "2026-01-01T00:00:00", "lvl": "target", "msg": "PASS install: the project installed [3 s]"}' >&2
result install 0_virtualinput-device pass
case "${FAKE_JOB:-pass}" in
fail-lava)
    result missing-policy 0_virtualinput-device fail
    result failed-steps 0_virtualinput-device fail
    result job lava pass ;;
incomplete) result job lava fail ;;
*)
    result missing-policy 0_virtualinput-device pass
    result failed-steps 0_virtualinput-device pass
    result job lava pass ;;
esac
exit 0
LAVA
cat > "$FAKE/bin/qemu-img" <<'QEMUIMG'
#!/bin/sh
for arg in "$@"; do last=$arg; done
: > "$last"
QEMUIMG
mkdir -p "$FAKE/device-types"
echo '{# the qemu device type #}' > "$FAKE/device-types/qemu.jinja2"
export VIRTUAL_INPUT_LAVA_DEVICE_TYPES="$FAKE/device-types"
# The image's host key, and the archive's kernel and packages.
cat > "$FAKE/bin/debugfs" <<'DEBUGFS'
#!/bin/sh
echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeFakeFakeFakeFakeFakeFakeFakeFakeFakeFake device"
DEBUGFS
cat > "$FAKE/bin/apt-cache" <<'APT'
#!/bin/sh
case "$1" in
depends) echo "linux-image-arm64:arm64"; echo "  Depends: linux-image-0-fake-arm64" ;;
show) echo "Package: $3" ;;
esac
APT
chmod 755 "$FAKE"/bin/* "$FAKE"/board-bin/*
export PATH="$FAKE/bin:$PATH"

# The project's packages, empty but for their names.
debs=$tmp/debs
mkdir -p "$debs"
for package in libvirtualinput gir1.2-virtualinput-1.0 virtualinput-stand-in libvirtualinput-tests; do
    mkdir -p "$tmp/deb/DEBIAN"
    printf 'Package: %s\nVersion: 1\nArchitecture: arm64\nMaintainer: t <t@example.org>\nDescription: t\nDepends: libc6\n' \
        "$package" > "$tmp/deb/DEBIAN/control"
    dpkg-deb -Zgzip --build "$tmp/deb" "$debs/${package}_1_arm64.deb" > /dev/null
    rm -rf "$tmp/deb"
done

# --- device.sh ---------------------------------------------------------------

# A cache with the kernel and an image that are current.
export VIRTUAL_INPUT_DEVICE_CACHE="$tmp/cache"
kernel=$VIRTUAL_INPUT_DEVICE_CACHE/linux-image-0-fake-arm64
mkdir -p "$kernel/modules"
: > "$kernel/busybox"
: > "$kernel/vmlinuz"
: > "$kernel/modules/order"
: > "$VIRTUAL_INPUT_DEVICE_CACHE/image.raw"
(
    cd "$tree"
    . tests/device/vm.sh
    echo "$device_modules" > "$kernel/ok"
    image_stamp "$(image_packages "$debs")" > "$device_cache/image.stamp"
)

# device.sh's status for a job: FAKE_JOB STATUS LAVA (0: the dbus-broker
# boot over ssh, as where there is no lava-dispatcher)
while read -r job wanted lava; do
    status=0
    FAKE_JOB=$job VIRTUAL_INPUT_DEVICE_LAVA=$lava TMPDIR=$tmp sh "$tree/scripts/device.sh" "$debs" \
        > "$tmp/device.log" 2>&1 || status=$?
    case "$wanted:$status" in
    0:0 | 1:[1-9]*) ;;
    *) fail "device.sh, a job that ends '$job' (LAVA $lava): status $status; its output:"; sed 's/^/  /' "$tmp/device.log" ;;
    esac
    case "$lava:$(grep -c 'under lava-run' "$tmp/device.log")" in
    1:1 | 0:0) ;;
    *) fail "device.sh, LAVA $lava: the dbus-broker boot went the other way" ;;
    esac
    case "$job" in
    fail) grep -q "FAIL missing-policy" "$tmp/device.log" || fail "device.sh did not show the failed step" ;;
    fail-lava) grep -q "lava: fail missing-policy" "$tmp/device.log" || fail "device.sh did not show the failed case" ;;
    esac
done <<JOBS
pass 0 1
fail 1 1
fail-lava 1 1
incomplete 1 1
pass 0 0
fail 1 0
JOBS

# --- board.sh ----------------------------------------------------------------

board() {
    sh "$tree/scripts/board.sh" --packages "$debs" "$@" root@board
}
# (A master that has ended may stay a zombie until something reaps it.)
masters_left() (
    for pid in $(cat "$FAKE/masters"); do
        case "$(sed 's/.*) //; s/ .*//' "/proc/$pid/stat" 2> /dev/null)" in '' | Z) ;; *) echo "$pid" ;; esac
    done
)

# An interrupt, to the script's process group as a terminal's Ctrl-C, or to
# it alone: the job is stopped (and undoes what it did), the job's
# directories go, here and there, and so does the connection.
for signal in INT TERM HUP; do
    rm -f "$FAKE/started" "$FAKE/undone"
    mkdir "$tmp/work-$signal"
    target=-
    [ "$signal" = INT ] || target=""
    # As a shell with job control would start it: INT not ignored.
    FAKE_JOB=wait TMPDIR="$tmp/work-$signal" env --default-signal=INT setsid sh "$tree/scripts/board.sh" --packages "$debs" \
        --results "$tmp/results-$signal" root@board > "$tmp/board.log" 2>&1 &
    pid=$!
    for i in $(seq 300); do [ -e "$FAKE/started" ] && break; sleep 0.05; done
    [ -e "$FAKE/started" ] || fail "$signal: the job did not start"
    kill -s "$signal" -- "$target$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -gt 128 ] || fail "$signal: board.sh exited with $status"
    [ "$(cat "$FAKE/undone" 2> /dev/null)" = 1 ] || fail "$signal: the job was not stopped to undo what it did"
    [ -z "$(ls -A "$tmp/work-$signal")" ] || fail "$signal: left here: $(ls -A "$tmp/work-$signal")"
    [ -z "$(ls -A "$FAKE/board-tmp")" ] || fail "$signal: left on the board: $(ls -A "$FAKE/board-tmp")"
    [ -z "$(masters_left)" ] || fail "$signal: the ssh master still runs"
    rm -rf "$FAKE/board-tmp"/*
done

# --results: a user's files stay; an earlier run's results are replaced.
mkdir "$tmp/mine"
echo mine > "$tmp/mine/notes"
status=0
board --results "$tmp/mine" > "$tmp/board.log" 2>&1 || status=$?
[ "$status" = 2 ] || fail "--results with a user's files: status $status"
[ "$(cat "$tmp/mine/notes")" = mine ] || fail "--results with a user's files: they were touched"
board --results "$tmp/earlier" > "$tmp/board.log" 2>&1 || fail "a first run: $(cat "$tmp/board.log")"
board --results "$tmp/earlier" > "$tmp/board.log" 2>&1 || fail "--results of an earlier run: $(cat "$tmp/board.log")"

# Relative paths are taken from where it runs, not from the source tree.
mkdir -p "$tmp/here/debs"
cp "$debs"/*.deb "$tmp/here/debs/"
(cd "$tmp/here" && sh "$tree/scripts/board.sh" --packages debs --results results root@board) \
    > "$tmp/board.log" 2>&1 || fail "relative paths: $(cat "$tmp/board.log")"
[ -f "$tmp/here/results/status" ] || fail "relative paths: no results in $tmp/here/results"
[ ! -e "$tree/results" ] || fail "relative paths: the results went into the source tree"

# The job's files belong to the board's user who extracts them, not to the
# uid they had here (as root, tar keeps an archive's owners by default).
if [ "$(id -u)" = 0 ]; then
    TAR_OPTIONS="--owner=4321 --group=4321" board --results "$tmp/owners" > "$tmp/board.log" 2>&1 ||
        fail "owners: $(cat "$tmp/board.log")"
    [ "$(cat "$tmp/owners/owner" 2> /dev/null)" = 0 ] ||
        fail "owners: the job's files belong to uid $(cat "$tmp/owners/owner" 2> /dev/null) on the board"
fi
[ -z "$(masters_left)" ] || fail "an ssh master still runs after the runs"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "board-over-ssh.sh: ok"
