#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the device's checks on an arm64 Debian board reached over ssh, as
# scripts/device.sh runs them on the emulated device: copies the project's
# arm64 packages and the job (tests/device/) there, installs the packages,
# sets the stand-in up as the system service from examples/service/, runs
# the steps as root and as two users of their own, and brings back the
# results and the figures. Then it undoes everything the job did (the
# packages and what apt brought for them, the service's files, the users
# and the group), unless told to keep it. It needs root on the board: a
# login as root, or sudo without a password; the board needs Debian's
# archive for what the packages depend on. The board's system bus may be
# dbus-daemon or dbus-broker; the script says which, and the checks expect
# that bus's errors.
#
# Usage: board.sh [OPTION...] [USER@]HOST[:PORT] [SSH_OPTION...]
#   --bus-steps         only the steps whose outcome depends on the system
#                       bus, and what they need
#   --steps A,B,...     only the steps named, and what they need
#   --keep              leave the project installed and the service set up
#   --packages DIR      the arm64 packages (default build/packages/arm64,
#                       which scripts/packages.sh writes)
#   --results DIR       where the results go (default build/board/results):
#                       a new or empty directory, or an earlier run's
#                       results, which are replaced
#   --require-bti-pac   the CPU must have BTI and PAC (the emulated device's
#                       has); without it, the checks that need them say
#                       "not enforced on this CPU" on a CPU that lacks them
# SSH_OPTIONs go to ssh as they are: -i KEY, -o NAME=VALUE, -J HOST.
# On INT, TERM or HUP it stops the job, which undoes what it did first
# (unless --keep), and leaves nothing of its own behind, here or there.
set -eu
# Paths given are the caller's; the defaults are the source tree's.
caller_dir=$PWD
cd "$(dirname "$0")/.."
# For the packages a device takes.
. tests/device/vm.sh

usage() {
    sed -n 's/^# \{0,1\}//; /^Usage:/,/^SSH_OPTION/p' scripts/board.sh >&2
    exit 2
}
absolute() {
    case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller_dir/$1" ;;
    esac
}
steps=all undo=1 require_bti_pac=0 packages=$PWD/build/packages/arm64 results=$PWD/build/board/results
while [ $# -gt 0 ]; do
    case "$1" in
    --bus-steps) steps=bus ;;
    --steps) steps=$2 && shift ;;
    --keep) undo=0 ;;
    --packages) packages=$(absolute "$2") && shift ;;
    --results) results=$(absolute "$2") && shift ;;
    --require-bti-pac) require_bti_pac=1 ;;
    -h | --help) usage ;;
    -*) echo "board: unknown option $1" >&2 && usage ;;
    *) break ;;
    esac
    shift
done
[ $# -ge 1 ] || usage
target=$1
shift
port=""
case "$target" in
*:*[!0-9]* | *:) ;;
*:*) port=${target##*:} target=${target%:*} ;;
esac

# The results replace only an earlier run's (which has job.log): nothing
# of the user's is deleted.
if ! results_replaceable "$results" job.log; then
    echo "board: $results is not empty and holds no earlier results; give a new or empty directory" >&2
    exit 2
fi

# The ssh options, quoted for eval; one connection serves every command.
options=""
for option; do
    options="$options '$(printf '%s' "$option" | sed "s/'/'\\\\''/g")'"
done
work="" dir="" runner="" shower="" stopping="" sudo=""
# The job's directory there goes once the job has ended; the connection
# and the work directory here go in any case.
finish() {
    if [ -n "$work" ]; then
        ssh -o ControlPath="$work/ssh" -O exit "$target" 2> /dev/null || true
        rm -rf "$work"
    fi
}
# An interrupt stops the job there (it ends after the step that runs, and
# undoes what it did), waits for it and takes its directory away; a second
# one leaves it as it is.
interrupted() {
    [ -z "$stopping" ] || exit "$1"
    stopping=1
    if [ -n "$runner" ]; then
        [ "$undo" = 1 ] && first="; it undoes what it did first" || first=" (--keep)"
        echo "board: stopping the job on $target$first" >&2
        on_board "$sudo sh -c 'i=0; while [ ! -s $dir/results/pid ] && [ \$i -lt 20 ]; do
            sleep 0.5; i=\$((i + 1)); done; kill -TERM \$(cat $dir/results/pid)'" 2> /dev/null || true
        wait "$runner" || true
        runner=""
        [ -z "$shower" ] || wait "$shower" || true
    fi
    [ -z "$dir" ] || on_board "$sudo rm -rf $dir" 2> /dev/null || true
    exit "$1"
}
trap finish EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap 'interrupted 129' HUP
work=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-board-XXXXXX")
on_board() {
    eval "ssh -o BatchMode=yes -o ControlMaster=auto -o ControlPath=\"\$work/ssh\" \
        -o ControlPersist=600 ${port:+-p $port} $options \"\$target\" \"\$1\""
}

# The board: arm64 Debian, and root or sudo.
facts=$(on_board 'uname -m; id -u; . /etc/os-release; echo "$ID" "$VERSION_ID"
    cat "/proc/$(systemctl show -P MainPID dbus.service)/comm" 2>/dev/null || echo none') || {
    echo "board: cannot reach $target over ssh" >&2
    exit 1
}
arch=$(echo "$facts" | sed -n 1p) uid=$(echo "$facts" | sed -n 2p) os=$(echo "$facts" | sed -n 3p)
# The system bus: the program behind dbus.service (guest.sh asks the same).
case "$(echo "$facts" | sed -n 4p)" in
dbus-daemon) bus=dbus-daemon ;;
dbus-broker*) bus=dbus-broker ;;
*) bus="neither dbus-daemon nor dbus-broker" ;;
esac
echo "board: $target: $arch, $os, system bus $bus"
[ "$arch" = aarch64 ] || { echo "board: $target is $arch, not aarch64" >&2; exit 1; }
case "$os" in debian*) ;; *) echo "board: $target runs $os, not Debian" >&2; exit 1 ;; esac
if [ "$uid" != 0 ]; then
    sudo="sudo -n"
    on_board 'sudo -n true' || { echo "board: root on $target needs a password for sudo" >&2; exit 1; }
fi

make_job "$work/job" "$packages"
dir=$(tar -C "$work" -cf - job |
    on_board 'dir=$(mktemp -d /tmp/virtualinput-job-XXXXXX) && chmod 755 "$dir" && tar --no-same-owner -xf - -C "$dir" && echo "$dir"')
echo "board: the job is in $target:$dir"

# The steps' lines as they come; the whole output goes with the results.
# Both in the background (where INT is ignored: the job's ssh stays for
# the stopping), so that a signal reaches this script at once.
status=0
: > "$work/job.log"
on_board "$sudo env VIRTUAL_INPUT_JOB=$dir/job VIRTUAL_INPUT_RESULTS=$dir/results \
    VIRTUAL_INPUT_UNDO=$undo VIRTUAL_INPUT_REQUIRE_BTI_PAC=$require_bti_pac VIRTUAL_INPUT_STEPS=$steps \
    sh $dir/job/guest.sh" < /dev/null >> "$work/job.log" 2>&1 &
runner=$!
tail -f "$work/job.log" --pid="$runner" 2>/dev/null | sed -u 's/^/  /' &
shower=$!
wait "$runner" || status=$?
runner=""
wait "$shower" || true
shower=""

rm -rf "$results"
mkdir -p "$results"
on_board "$sudo tar -C $dir/results -cf - . && $sudo rm -rf $dir" | tar --no-same-owner -xf - -C "$results" ||
    { echo "board: could not bring the results back" >&2; exit 1; }
dir=""
cp "$work/job.log" "$results/job.log"

echo "$bus" > "$results/bus"
if [ -f "$results/figures.md" ]; then
    sed 's/^/    /' "$results/figures.md"
elif [ -f "$results/restarts.md" ]; then
    sed 's/^/    /' "$results/restarts.md"
fi
if [ "$status" != 0 ] || [ ! -f "$results/exit" ]; then
    echo "board: the job did not finish (ssh: $status); its last lines:" >&2
    tail -n 30 "$results/job.log" >&2
    exit 1
fi
failed=$(cat "$results/exit")
if [ "$failed" != 0 ]; then
    for log in $(sed -n 's/^FAIL \([^:]*\):.*/\1/p' "$results/status"); do
        echo "--- $log" >&2
        # A test suite's failures first: its last lines may be long after them.
        awk '/: Failure$/ { on = 1 } /^\[ *(RUN|OK|FAILED) / { on = 0 }
            on && n++ < 60' "$results/steps/$log.log" >&2 || true
        tail -n 30 "$results/steps/$log.log" >&2 || true
    done
    echo "board: $failed step(s) failed on $bus; results in $results" >&2
    exit 1
fi
[ "$undo" = 1 ] && left="nothing of it left there" || left="the project kept there (--keep)"
echo "board: every step passed on $target (system bus $bus), $left; results in $results"
