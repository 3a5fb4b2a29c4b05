#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The job on an arm64 Debian device, as root: scripts/board.sh copies it
# there over ssh, with the project's packages, and runs it (so does
# scripts/device.sh, on the emulated device). It installs the project, sets
# the stand-in up as the real system service from the integrator's files,
# and runs the checks; applications run as the unprivileged user "tester",
# a member of the callers' group, and "outsider", who is not. Every step's
# output goes to RESULTS/steps/NAME.log and its outcome to RESULTS/status
# as "PASS|FAIL|SKIP NAME: what"; RESULTS/exit holds the job's status.
#
# The environment: VIRTUAL_INPUT_JOB, the job's directory (guest.sh,
# call.py, service/, debs/); VIRTUAL_INPUT_RESULTS, where the results go;
# VIRTUAL_INPUT_UNDO=1 to undo, at the end, everything the job did;
# VIRTUAL_INPUT_REQUIRE_BTI_PAC=1 where the CPU must have BTI and PAC (the
# emulated device's does), rather than the checks that need them saying
# that they are not enforced on this CPU.
#
# Run from LAVA's test shell (tests/device/lava/), each step is also a LAVA
# test case, its seconds the measurement, and so are the figures.
set -u
lava_path=$PATH
lava_case=$(command -v lava-test-case) || lava_case=""
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
job=${VIRTUAL_INPUT_JOB:-/job} results=${VIRTUAL_INPUT_RESULTS:-/results}
undo=${VIRTUAL_INPUT_UNDO:-0} require_bti_pac=${VIRTUAL_INPUT_REQUIRE_BTI_PAC:-0}
mkdir -p "$results/steps"
: > "$results/status"
failures=0
user=tester outsider=outsider
# The group whose members the integrator's policy lets call the service.
callers=virtualinput-users

service=virtual-input.service
policy=/usr/share/dbus-1/system.d/com.tolm.VirtualInput.conf
activation=/usr/share/dbus-1/system-services/com.tolm.VirtualInput.service
unit=/usr/lib/systemd/system/$service
stand_in=/usr/libexec/virtualinput/virtual-input-stand-in
tests=/usr/libexec/installed-tests/libvirtualinput
call="/usr/bin/python3 $job/call.py"

# The system bus, the program behind dbus.service: dbus-daemon, or
# dbus-broker, whose errors differ where it hands activation to systemd.
system_bus() (
    pid=$(systemctl show -P MainPID dbus.service)
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
    dbus-daemon) echo dbus-daemon ;;
    dbus-broker*) echo dbus-broker ;;
    *) echo unknown ;;
    esac
)
bus=$(system_bus)
# VIRTUAL_INPUT_STEPS=bus runs only the steps whose outcome depends on the
# system bus, with the installing and setting up that they need; a list of
# steps' names runs those, with the same installing and setting up.
only=${VIRTUAL_INPUT_STEPS:-all}
bus_steps=" install device bus set-up in-its-unit denied-member missing-policy stop-and-call
 crash-at-start wrong-unit-name no-activation bus-started policy restarts start-limit undo "
case "$only" in
all) steps="" ;;
bus) steps=$bus_steps ;;
*) steps=" install device bus set-up $(echo "$only" | tr , ' ') undo " ;;
esac

# Records a LAVA test case: lava_result NAME pass|fail|skip [MEASUREMENT UNITS].
# (LAVA's helpers find each other on its PATH.)
lava_result() {
    [ -n "$lava_case" ] || return 0
    set -- "$1" --result "$2" ${3:+--measurement "$3" --units "$4"}
    PATH=$lava_path "$lava_case" "$@" || true
}

# Runs a step: step NAME WHAT COMMAND...; the command's status decides,
# 77 meaning skipped. The status line ends with the seconds it took.
step() {
    if [ -n "$steps" ]; then
        case "$steps" in *[[:space:]]"$1"[[:space:]]*) ;; *) return 0 ;; esac
    fi
    step_name=$1 step_what=$2 step_start=$(date +%s)
    shift 2
    "$@" > "$results/steps/$step_name.log" 2>&1
    case "$?" in
    0) outcome=PASS ;;
    77) outcome=SKIP ;;
    *) outcome=FAIL failures=$((failures + 1)) ;;
    esac
    step_took=$(($(date +%s) - step_start))
    echo "$outcome $step_name: $step_what [$step_took s]" | tee -a "$results/status"
    # LAVA keeps only the console: a failed step's output goes there too.
    if [ -n "$lava_case" ] && [ "$outcome" = FAIL ]; then
        tail -n 40 "$results/steps/$step_name.log" | sed 's/^/    /'
    fi
    lava_result "$step_name" "$(echo "$outcome" | tr A-Z a-z)" "$step_took" seconds
}

as_user() {
    as "$user" "$@"
}

as() {
    who=$1
    shift
    runuser -u "$who" -- env HOME="/home/$who" PYTHONDONTWRITEBYTECODE=1 "$@"
}

reload_bus() {
    busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig
}

# expect WANTED CALL...: runs the call as the user; its outcome must be
# WANTED, or begin with it. How long it took is shown, not checked.
expect() {
    expect_as "$user" "$@"
}

# expect_as WHO WANTED CALL...: the same as WHO (root runs it as itself).
expect_as() {
    who=$1 wanted=$2
    shift 2
    start=$(date +%s%N)
    if [ "$who" = root ]; then
        got=$($call "$@")
    else
        got=$(as "$who" $call "$@")
    fi
    ms=$((($(date +%s%N) - start) / 1000000))
    echo "$who: $* -> $got ($ms ms)"
    case "$got" in
    "$wanted" | "$wanted "*) return 0 ;;
    esac
    echo "  expected: $wanted"
    return 1
}

service_pid() {
    busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        GetConnectionUnixProcessID s com.tolm.VirtualInput 2>/dev/null | sed -n 's/^u //p'
}

main_pid() {
    systemctl show -P MainPID "$service"
}

# wait_until TENTHS COMMAND...: runs COMMAND every tenth of a second until
# it succeeds, at most TENTHS times more; its status is the last one's.
wait_until() (
    tenths=$1
    shift
    i=0
    until "$@"; do
        [ "$i" -lt "$tenths" ] || exit 1
        sleep 0.1
        i=$((i + 1))
    done
)

name_unowned() {
    [ -z "$(service_pid)" ]
}

process_gone() {
    ! kill -0 "$1" 2> /dev/null
}

unit_is() {
    [ "$(systemctl show -P ActiveState "$service")" = "$1" ]
}

# --- What the job changes, and its undoing ------------------------------------

# The project's packages, and what the checks run besides them.
check_packages="python3-gi gjs gnome-desktop-testing"
# What the job makes, which must not be there before it (so that undoing
# it takes away nothing of the device's own).
# What the steps set aside while they change a file goes in a directory of
# the job's own.
saved=/var/tmp/virtualinput-saved
job_files="$policy $activation $unit /run/systemd/system/$service.d /var/tmp/debs $saved"

installed_packages() {
    dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" { print $2 }' |
        sed 's/:.*//' | sort -u
}

# An account the job needs, made unless it is there; an account that was
# there stays after the undoing.
make_user() {
    name=$1
    shift
    id -u "$name" > /dev/null 2>&1 && return 0
    useradd "$@" "$name" && echo "user $name" >> "$results/made"
}

# Before any step: a device that has the project or its service already
# would be changed in ways that undoing the job cannot tell from its own.
fresh_device() {
    [ "$undo" = 1 ] || return 0
    found=""
    for path in $job_files; do
        [ ! -e "$path" ] || found="$found $path"
    done
    for package in libvirtualinput virtualinput-stand-in libvirtualinput-tests; do
        ! dpkg-query -W -f '${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
            found="$found $package"
    done
    ! id -u virtualinput > /dev/null 2>&1 || found="$found user virtualinput"
    ! getent group "$callers" > /dev/null || found="$found group $callers"
    [ -z "$found" ] && return 0
    echo "guest: the device has this already:$found; the job would not be undone cleanly" >&2
    return 1
}

# Everything the job did, undone: the service's files and accounts, the
# packages it installed (with what apt brought for them), and its users.
undo_job() {
    ok=0
    systemctl stop "$service" 2>/dev/null
    rm -rf $job_files "$calls_dir" /etc/dbus-1/system.d/zz-deny-deactivate.conf
    systemctl daemon-reload
    installed_packages > /tmp/virtualinput-after
    new=$(comm -13 "$results/packages-before" /tmp/virtualinput-after)
    rm -f /tmp/virtualinput-after /tmp/installed-tests.log
    echo "purging:" $new
    [ -z "$new" ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $new || ok=1
    tac "$results/made" 2>/dev/null | while read -r kind name; do
        echo "removing $kind $name"
        case "$kind" in
        user) userdel --remove "$name" 2>/dev/null || userdel "$name" ;;
        group) groupdel "$name" ;;
        esac
    done
    systemctl reload dbus
    # Nothing of it is left.
    installed_packages > /tmp/virtualinput-after
    left=$(comm -13 "$results/packages-before" /tmp/virtualinput-after)
    rm -f /tmp/virtualinput-after
    [ -z "$left" ] || { echo "still installed:" $left; ok=1; }
    for path in $job_files "$calls_dir"; do
        [ ! -e "$path" ] || { echo "still there: $path"; ok=1; }
    done
    while read -r kind name; do
        case "$kind" in
        user) ! id -u "$name" > /dev/null 2>&1 || { echo "still there: user $name"; ok=1; } ;;
        group) ! getent group "$name" > /dev/null || { echo "still there: group $name"; ok=1; } ;;
        esac
    done < "$results/made"
    return $ok
}

# --- The project ------------------------------------------------------------

# With apt from a local directory, and what the checks run; on the emulated
# device offline, for everything they depend on is in the image. A board
# whose package lists are out of date reads them anew.
install_project() {
    mkdir -p /var/tmp/debs && cp "$job"/debs/*.deb /var/tmp/debs/ || return 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y /var/tmp/debs/*.deb $check_packages && return 0
    apt-get update -q &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y /var/tmp/debs/*.deb $check_packages
}

# --- The device -------------------------------------------------------------

has_feature() {
    grep -m1 '^Features' /proc/cpuinfo | grep -qw "$1"
}
has_bti=no has_pac=no
! has_feature bti || has_bti=yes
! has_feature paca || ! has_feature pacg || has_pac=yes
not_enforced="not enforced on this CPU"

# What the CPU has. The checks that need BTI say when it is not enforced
# here; where it must be there (the emulated device), its absence fails.
device_features() {
    uname -a
    grep -m1 '^Features' /proc/cpuinfo
    grep -m1 '^CPU implementer' /proc/cpuinfo
    grep -m1 '^CPU part' /proc/cpuinfo
    echo "BTI: $has_bti; PAC: $has_pac"
    [ "$require_bti_pac" != 1 ] || { [ "$has_bti" = yes ] && [ "$has_pac" = yes ]; }
}

features_what() {
    if [ "$has_bti" = yes ] && [ "$has_pac" = yes ]; then
        echo "BTI and PAC in /proc/cpuinfo, on $(uname -r)"
        return
    fi
    missing=""
    [ "$has_bti" = yes ] || missing="no BTI"
    [ "$has_pac" = yes ] || missing="${missing:+$missing and }no PAC"
    echo "the CPU's features, on $(uname -r): $missing, $not_enforced"
}

skip_without_bti() {
    echo "no bti in /proc/cpuinfo: $not_enforced"
    return 77
}

# The library's code is mapped guarded: "bt" in the VmFlags of its
# executable mapping, in a process that loaded it and called it.
library_guarded() {
    as_user /usr/bin/python3 -c '
import gi, re, sys
gi.require_version("VirtualInput", "1.0")
from gi.repository import VirtualInput
print("ports:", VirtualInput.number_of_ports())
entry = None
for line in open("/proc/self/smaps"):
    if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
        entry = line if ("libvirtualinput.so" in line and " r-xp " in line) else None
        if entry:
            print(entry.rstrip())
    elif entry and line.startswith("VmFlags:"):
        print(line.rstrip())
        sys.exit(0 if "bt" in line.split()[1:] else 1)
print("no executable mapping of libvirtualinput.so")
sys.exit(1)'
}

forced_bti() {
    as_user sh "$tests/check-bti.sh" "$tests/bti-load" "$tests/libbti-fault.so" "$tests/libbti-control.so"
}

# Every test the package installed ran and passed (the runner is content
# with none). An emulated device runs a suite many times slower than a
# board, and slower still on a busy host: the runner's 5 minutes a test
# are too few there.
installed_tests() {
    n=$(ls /usr/share/installed-tests/libvirtualinput/*.test 2>/dev/null | wc -l)
    as_user gnome-desktop-testing-runner --parallel=0 --timeout=1200 libvirtualinput > /tmp/installed-tests.log 2>&1
    status=$?
    cat /tmp/installed-tests.log
    [ "$status" = 0 ] && [ "$n" -gt 0 ] &&
        grep -q "^SUMMARY: total=$n; passed=$n; skipped=0; failed=0;" /tmp/installed-tests.log
}

# --- The integrator's set-up, as docs/on-the-device.md shows it -------------

# The files as the stand-in package ships them, which must be the source's.
service_files=/usr/share/doc/virtualinput-stand-in/examples

set_up_service() {
    for file in "$job"/service/*; do
        cmp "$file" "$service_files/${file##*/}" || return 1
    done
    # (A board kept from an earlier run has them already.)
    id -u virtualinput > /dev/null 2>&1 ||
        { useradd --system --no-create-home --shell /usr/sbin/nologin virtualinput &&
            echo "user virtualinput" >> "$results/made"; } || return 1
    getent group "$callers" > /dev/null ||
        { groupadd --system "$callers" && echo "group $callers" >> "$results/made"; } || return 1
    # Each command checked: a failed one would show only in a later step.
    usermod --append --groups "$callers" "$user" &&
        id "$user" &&
        id "$outsider" &&
        install -m 644 "$service_files/com.tolm.VirtualInput.conf" /usr/share/dbus-1/system.d/ &&
        install -m 644 "$service_files/com.tolm.VirtualInput.service" /usr/share/dbus-1/system-services/ &&
        install -m 644 "$service_files/$service" /usr/lib/systemd/system/ &&
        systemctl daemon-reload &&
        systemctl reload dbus
}

demo() {
    out=$(as_user "$tests/virtual-input-demo")
    status=$?
    echo "$out"
    [ "$status" = 0 ] || return 1
    for line in "The service offers 8 ports." "Activate port 1: the service answered TRUE." \
        "Deactivate port 1: the service answered TRUE." \
        "  D-Bus error name: org.freedesktop.DBus.Error.UnknownObject"; do
        echo "$out" | grep -qxF "$line" || { echo "missing: $line"; return 1; }
    done
}

# The README's Python line, and GJS's the same way.
python_line() {
    out=$(as_user /usr/bin/python3 -c 'import gi; gi.require_version("VirtualInput", "1.0"); from gi.repository import VirtualInput; print(VirtualInput.number_of_ports())')
    echo "$out"
    [ "$out" = 8 ]
}

gjs_line() {
    out=$(as_user gjs -c "imports.gi.versions.VirtualInput = '1.0'; const [, ports] = imports.gi.VirtualInput.number_of_ports(); print(ports);")
    echo "$out"
    [ "$out" = 8 ]
}

# The name's owner is the unit's main process, running as the service's user.
in_its_unit() {
    expect "ok 8" number_of_ports
    called=$?
    # What systemd saw, which the caller never learns.
    systemctl status --no-pager "$service"
    [ "$called" = 0 ] || return 1
    pid=$(service_pid) main=$(main_pid)
    echo "bus: PID $pid; systemd: MainPID $main"
    [ -n "$pid" ] && [ "$pid" = "$main" ] || return 1
    owner=$(stat -c %U "/proc/$pid")
    echo "runs as $owner"
    [ "$owner" = virtualinput ]
}

# A denied member: the page's rule, in a file of its own, in a policy for
# the callers' group (a rule in the default context would not outweigh the
# group's allow).
denied_member() {
    cat > /etc/dbus-1/system.d/zz-deny-deactivate.conf <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy group="$callers">
    <deny send_destination="com.tolm.VirtualInput"
          send_interface="com.tolm.VirtualInput.Port" send_member="Deactivate"/>
  </policy>
</busconfig>
CONF
    reload_bus
    ok=0
    expect "ok True" activate 1 || ok=1
    expect "error G_DBUS_ERROR_ACCESS_DENIED org.freedesktop.DBus.Error.AccessDenied" deactivate 1 || ok=1
    rm /etc/dbus-1/system.d/zz-deny-deactivate.conf
    reload_bus
    expect "ok True" deactivate 1 || ok=1
    return $ok
}

# What the caller gets when systemd's start of the service fails after the
# unit was found: the bus waits for the name that never comes, until GIO's
# 25 s for StartServiceByName end or the bus's own 25 s do, whichever first.
start_failed_gio="error G_IO_ERROR_TIMED_OUT - -- Error calling StartServiceByName for com.tolm.VirtualInput: Timeout was reached"
start_failed_bus="error G_DBUS_ERROR_TIMED_OUT org.freedesktop.DBus.Error.TimedOut -- "

# dbus-broker hears from systemd that the start failed, and says so at once:
# "Could not activate remote peer: REASON." in Debian 12's dbus-broker,
# "Could not activate remote peer 'NAME': REASON" in Debian 13's.
# Usage: broker_refused REASON OUTCOME
broker_refused() {
    refused="error G_DBUS_ERROR_NAME_HAS_NO_OWNER org.freedesktop.DBus.Error.NameHasNoOwner -- GDBus.Error:org.freedesktop.DBus.Error.NameHasNoOwner: Could not activate remote peer"
    case "$2" in
    "$refused: $1." | "$refused 'com.tolm.VirtualInput': $1") return 0 ;;
    esac
    echo "  expected: $refused: $1."
    echo "        or: $refused 'com.tolm.VirtualInput': $1"
    return 1
}

# A start that fails: on dbus-broker at once, in its words; on dbus-daemon
# a time-out, in GIO's words or the bus's. "expect_start_failed timed"
# checks the wait too: under 20 s on dbus-broker, 20 s or more on
# dbus-daemon.
expect_start_failed() (
    start=$(date +%s%N)
    got=$(as "$user" $call number_of_ports)
    ms=$((($(date +%s%N) - start) / 1000000))
    echo "$user: number_of_ports -> $got ($ms ms), $(unit_state)"
    if [ "$bus" = dbus-broker ]; then
        broker_refused "startup job failed" "$got" || exit 1
        [ "${1:-}" != timed ] || [ "$ms" -lt 20000 ] ||
            { echo "  expected at once, not after a time-out"; exit 1; }
        exit 0
    fi
    case "$got" in
    "$start_failed_gio" | "$start_failed_gio "*) ;;
    "$start_failed_bus"*"Failed to activate service 'com.tolm.VirtualInput': timed out"*) ;;
    *)
        echo "  expected: $start_failed_gio"
        echo "        or: $start_failed_bus... Failed to activate service 'com.tolm.VirtualInput': timed out..."
        exit 1
        ;;
    esac
    [ "${1:-}" != timed ] || [ "$ms" -ge 20000 ] ||
        { echo "  expected after the bus's or GIO's 25 s"; exit 1; }
)

# No policy file: the running service's calls are refused; a stopped one
# starts, cannot own its name and exits.
missing_policy() {
    # (The service runs, whichever steps ran before.)
    expect "ok 8" number_of_ports || return 1
    mkdir -p "$saved" && mv "$policy" "$saved/policy" || return 1
    reload_bus
    ok=0
    expect "error G_DBUS_ERROR_ACCESS_DENIED org.freedesktop.DBus.Error.AccessDenied" number_of_ports || ok=1
    systemctl stop "$service"
    expect_start_failed || ok=1
    systemctl status --no-pager "$service"
    mv "$saved/policy" "$policy" && rm -r "$saved"
    reload_bus
    systemctl reset-failed "$service" 2>/dev/null
    expect "ok 8" number_of_ports || ok=1
    return $ok
}

# Stopped by systemd, started again by the next call.
stop_and_call() {
    before=$(main_pid)
    systemctl stop "$service"
    echo "stopped: MainPID was $before, now $(main_pid)"
    expect "ok 8" number_of_ports || return 1
    after=$(main_pid)
    echo "after the call: MainPID $after, the bus says $(service_pid)"
    [ "$after" != 0 ] && [ "$after" != "$before" ] && [ "$after" = "$(service_pid)" ]
}

# The service's program takes its name and exits at once as systemd starts
# it (the stand-in's --exit-after-name): the call went to the instance that
# has gone, or started it once more; either way the next call starts it
# again, here with the unit as it was.
crash_at_start() {
    mkdir -p "/run/systemd/system/$service.d"
    printf '[Service]\nExecStart=\nExecStart=%s --exit-after-name\n' "$stand_in" \
        > "/run/systemd/system/$service.d/crash.conf"
    systemctl daemon-reload
    systemctl stop "$service"
    ok=0
    got=$(as_user $call number_of_ports)
    echo "number_of_ports -> $got"
    case "$got" in
    "error G_DBUS_ERROR_SERVICE_UNKNOWN org.freedesktop.DBus.Error.ServiceUnknown -- "*"The name :1."*" was not provided by any .service files") ;;
    "error G_DBUS_ERROR_NO_REPLY "*) ;;
    # dbus-broker's ServiceUnknown names no name.
    "error G_DBUS_ERROR_SERVICE_UNKNOWN org.freedesktop.DBus.Error.ServiceUnknown -- GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable") [ "$bus" = dbus-broker ] || ok=1 ;;
    *) echo "  expected ServiceUnknown naming a unique name, or NoReply"; ok=1 ;;
    esac
    systemctl status --no-pager "$service"
    rm -r "/run/systemd/system/$service.d"
    systemctl daemon-reload
    expect "ok 8" number_of_ports || ok=1
    systemctl is-active "$service" || ok=1
    return $ok
}

# An activation file whose SystemdService= names no unit.
wrong_unit_name() {
    mkdir -p "$saved" && cp "$activation" "$saved/activation" || return 1
    sed -i 's/^SystemdService=.*/SystemdService=virtual-input-misspelt.service/' "$activation"
    reload_bus
    systemctl stop "$service"
    ok=0
    # systemd's error, its D-Bus name taken off by GDBus's proxy; dbus-broker
    # gives one of its own.
    if [ "$bus" = dbus-broker ]; then
        got=$(as_user $call number_of_ports)
        echo "$user: number_of_ports -> $got"
        broker_refused "activation request failed: unknown unit" "$got" || ok=1
    else
        expect "error G_IO_ERROR_DBUS_ERROR - -- Error calling StartServiceByName for com.tolm.VirtualInput: Unit virtual-input-misspelt.service not found." \
            number_of_ports || ok=1
    fi
    cp "$saved/activation" "$activation" && rm -r "$saved"
    reload_bus
    expect "ok 8" number_of_ports || ok=1
    return $ok
}

# --- The bus's own activation ------------------------------------------------

bus_known() {
    echo "system bus: $bus"
    dpkg-query -W dbus-daemon dbus-broker 2>/dev/null
    systemctl status --no-pager dbus.service
    [ "$bus" != unknown ]
}

# No activation file, the service stopped.
no_activation() {
    mkdir -p "$saved" && mv "$activation" "$saved/activation" || return 1
    reload_bus
    systemctl stop "$service"
    ok=0
    got=$(as_user $call number_of_ports)
    echo "number_of_ports -> $got"
    activated no-file "$got" || ok=1
    mv "$saved/activation" "$activation" && rm -r "$saved"
    reload_bus
    expect "ok 8" number_of_ports || ok=1
    return $ok
}

# What a call gets when the bus starts the service from an activation file
# without SystemdService=, whose Exec= is the case's: dbus-daemon runs the
# program itself, through its launch helper, and dbus-broker has systemd
# run it as a transient unit. Usage: activated CASE OUTCOME
activated() {
    case "$bus $1" in
    "dbus-broker no-program" | "dbus-broker fails")
        broker_refused "unit failed" "$2"
        return
        ;;
    esac
    case "$bus $1 $2" in
    "dbus-"??????" runs ok 8") ;;
    "dbus-daemon no-file error G_DBUS_ERROR_SERVICE_UNKNOWN org.freedesktop.DBus.Error.ServiceUnknown -- "*"The name com.tolm.VirtualInput was not provided by any .service files") ;;
    "dbus-daemon no-program error G_DBUS_ERROR_SPAWN_EXEC_FAILED org.freedesktop.DBus.Error.Spawn.ExecFailed -- Error calling StartServiceByName for com.tolm.VirtualInput: Cannot launch daemon, file not found or permissions invalid") ;;
    "dbus-daemon fails error G_DBUS_ERROR_SPAWN_CHILD_EXITED org.freedesktop.DBus.Error.Spawn.ChildExited -- Error calling StartServiceByName for com.tolm.VirtualInput: Launch helper exited with unknown return code 1") ;;
    "dbus-"??????" crashes error G_DBUS_ERROR_SERVICE_UNKNOWN org.freedesktop.DBus.Error.ServiceUnknown -- "*"The name :1."*" was not provided by any .service files") ;;
    "dbus-"??????" crashes error G_DBUS_ERROR_NO_REPLY "*) ;;
    "dbus-daemon never error G_IO_ERROR_TIMED_OUT "* | "dbus-daemon never error G_DBUS_ERROR_TIMED_OUT "*) ;;
    "dbus-broker no-file error G_DBUS_ERROR_SERVICE_UNKNOWN org.freedesktop.DBus.Error.ServiceUnknown -- GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable") ;;
    "dbus-broker crashes error G_DBUS_ERROR_SERVICE_UNKNOWN org.freedesktop.DBus.Error.ServiceUnknown -- GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable") ;;
    "dbus-broker never error G_IO_ERROR_TIMED_OUT "*) ;;
    *)
        echo "  expected on $bus: what the table in guest.sh's activated() has for $1"
        return 1
        ;;
    esac
}

# The cases, CASE EXEC: the service's program; no program there; one that
# fails at once; one that takes the name and exits; one that never takes it
# (and ends a little after the call's 25 s).
activation_cases="runs $stand_in
no-program /usr/libexec/virtualinput/no-such-program
fails /bin/false
crashes $stand_in --exit-after-name
never /bin/sleep 27"

bus_started() {
    mkdir -p "$saved" && cp "$activation" "$saved/activation" || return 1
    systemctl stop "$service"
    ok=0
    while read -r case exec; do
        printf '[D-BUS Service]\nName=com.tolm.VirtualInput\nExec=%s\nUser=virtualinput\n' "$exec" > "$activation"
        reload_bus
        start=$(date +%s%N)
        got=$(as_user $call number_of_ports)
        echo "$case: Exec=$exec: number_of_ports -> $got ($((($(date +%s%N) - start) / 1000000)) ms)"
        activated "$case" "$got" || ok=1
        pid=$(service_pid)
        if [ -n "$pid" ]; then
            # Not the unit's: the bus's own child, or a transient unit.
            echo "the name's owner: PID $pid, user $(stat -c %U "/proc/$pid"), $(cat "/proc/$pid/cgroup")"
            [ "$case" != runs ] || [ "$(stat -c %U "/proc/$pid")" = virtualinput ] || ok=1
            ! grep -q "/$service\$" "/proc/$pid/cgroup" || { echo "  started by its unit"; ok=1; }
            kill "$pid"
            wait_until 50 name_unowned
        fi
        [ "$case" != never ] || sleep 3
    done <<CASES
$activation_cases
CASES
    # dbus-broker starts no program for the name again once one has ended
    # without taking it and without failing (sleep): every call waits out
    # its time-out until the bus forgets the activation file.
    rm "$activation"
    reload_bus
    cp "$saved/activation" "$activation" && rm -r "$saved"
    reload_bus
    expect "ok 8" number_of_ports || ok=1
    systemctl is-active "$service" || ok=1
    return $ok
}

# --- The callers' policy, and calls across restarts --------------------------

# The service's unit as the example has it, but for the stand-in keeping its
# call log (and offering ports enough for every call of the restarts to
# take one of its own): a drop-in, which the restarts step takes away.
calls_dir=/run/virtualinput-calls
call_log=$calls_dir/calls.log
max_ports=1000000
log_drop_in=/run/systemd/system/$service.d/call-log.conf

log_calls() {
    [ ! -f "$log_drop_in" ] || return 0
    install -d -o virtualinput -g virtualinput -m 755 "$calls_dir"
    mkdir -p "${log_drop_in%/*}"
    printf '[Service]\nExecStart=\nExecStart=%s --call-log=%s --max-ports=%s\n' \
        "$stand_in" "$call_log" "$max_ports" > "$log_drop_in"
    systemctl daemon-reload
    systemctl stop "$service"
    expect "ok $max_ports" number_of_ports
}

unlog_calls() {
    rm -f "$log_drop_in"
    systemctl daemon-reload
    systemctl stop "$service"
}

# Root and the group's member are served; the user outside the group gets
# AccessDenied from every function, and the service receives nothing of it.
callers_policy() {
    ok=0
    id -nG "$outsider" | grep -qw "$callers" && { echo "$outsider is in $callers"; return 1; }
    log_calls || return 1
    expect_as root "ok $max_ports" number_of_ports || ok=1
    expect "ok True" activate 5 || ok=1
    before=$(wc -l < "$call_log")
    for function_call in number_of_ports "activate 5" "deactivate 5"; do
        expect_as "$outsider" "error G_DBUS_ERROR_ACCESS_DENIED org.freedesktop.DBus.Error.AccessDenied" \
            $function_call || ok=1
    done
    after=$(wc -l < "$call_log")
    echo "the service's call log: $before lines before $outsider's calls, $after after"
    [ "$before" = "$after" ] || { tail -n +"$((before + 1))" "$call_log"; ok=1; }
    expect "ok True" deactivate 5 || ok=1
    return $ok
}

# What systemd says of the unit, on one line.
unit_state() {
    systemctl show -p ActiveState -p Result -p NRestarts -p MainPID "$service" | tr '\n' ' '
}

# Whether systemd refused to start the unit since the time given (seconds
# since the epoch): its journal says so.
refused_since() {
    journalctl --no-pager -q -u "$service" --since "@$1" | grep -E 'start-limit-hit|Start request repeated too quickly'
}

# 16 threads of calls as the user while root restarts the service under
# them, with systemctl restart and SIGKILL under Restart=on-failure in turn,
# as device-figures asks on a FIFO; every call is held against the
# service's call log. Its figures go with the others. The restarts come at
# least restart_gap seconds apart, as an updater's, a watchdog's or a
# crash's come on a device, on a fast device as on a slow one: never so
# close that the unit's start limit is what the step measures. systemd
# must not refuse a start.
restart_calls=150 restart_idle_calls=100 n_restarts=6 restart_gap=2
across_restarts() {
    log_calls || return 1
    requests=$calls_dir/requests
    rm -f "$requests"
    mkfifo -m 600 "$requests" && chown "$user" "$requests" || return 1
    since=$(date +%s)
    echo "$(cut -d' ' -f1 /proc/uptime) s: before: $(unit_state)"
    (
        while read -r what; do
            case "$what" in
            restart) systemctl restart "$service" ;;
            kill) systemctl kill --signal=SIGKILL "$service" ;;
            *) continue ;;
            esac
            echo "$(cut -d' ' -f1 /proc/uptime) s: $what done, $(unit_state)"
        done < "$requests"
    ) &
    helper=$!
    as_user env G_SLICE=always-malloc "$tests/device-figures" restarts --log="$call_log" \
        --max-ports="$max_ports" --requests="$requests" --threads=16 --calls="$restart_calls" \
        --idle-calls="$restart_idle_calls" --restarts="$n_restarts" --gap="$restart_gap" \
        > "$results/restarts.md"
    status=$?
    # A helper still waiting for the FIFO's writer (the program failed
    # before it asked for a restart) waits no longer.
    wait_until 100 process_gone "$helper"
    kill "$helper" 2> /dev/null
    wait "$helper"
    cat "$results/restarts.md"
    systemctl status --no-pager "$service"
    echo "after: $(unit_state)"
    if refused_since "$since"; then
        echo "  systemd refused a start: the restarts reached the unit's start limit"
        status=1
    fi
    [ "$(systemctl show -P Result "$service")" = success ] || status=1
    rm -f "$requests"
    unlog_calls
    return $status
}

# --- The start limit ------------------------------------------------------

# A unit started more often than its start limit allows: systemd refuses
# each start until the limit's interval has passed since the first start
# it counted, or until systemctl reset-failed. The example unit's limit is
# out of the restarts' reach, so a drop-in makes it one start: a restart,
# then a SIGKILL, whose start under Restart=on-failure RestartSec= later is
# refused. The unit is then failed, its Result still the crash's (signal),
# not start-limit-hit; the journal says why. Usage: hit_start_limit INTERVAL
limit_drop_in=/run/systemd/system/$service.d/start-limit.conf
hit_start_limit() (
    mkdir -p "${limit_drop_in%/*}"
    printf '[Unit]\nStartLimitIntervalSec=%s\nStartLimitBurst=1\n' "$1" > "$limit_drop_in"
    systemctl daemon-reload
    systemctl reset-failed "$service"
    since=$(date +%s)
    systemctl restart "$service" || exit 1
    echo "$(cut -d' ' -f1 /proc/uptime) s: restarted, $(unit_state)"
    systemctl kill --signal=SIGKILL "$service"
    wait_until 300 unit_is failed
    echo "$(cut -d' ' -f1 /proc/uptime) s: killed, $(unit_state)"
    refused_since "$since" || { echo "  systemd did not refuse the start"; exit 1; }
    unit_is failed
)

# What the bus and systemd say to each other as one call is refused, from a
# monitor of the system bus. A call while systemd refuses the unit is a
# failed start: dbus-broker asks systemd for the start job and hears that it
# failed, so its error comes at once; dbus-daemon only signals systemd to
# start the unit, systemd answers only when it cannot queue the start (the
# queued start is what it refuses), and the bus waits for the name until
# its 25 s, or GIO's, end.
monitored_refusal() (
    monitor_log=/tmp/virtualinput-monitor.log
    dbus-monitor --system > "$monitor_log" 2>&1 &
    monitor=$!
    wait_until 100 test -s "$monitor_log"
    expect_start_failed timed
    ok=$?
    sleep 1
    kill "$monitor"
    wait "$monitor" 2> /dev/null
    echo "the bus's monitor, as the call was refused:"
    grep -E '^(method call|method return|signal|error)' "$monitor_log" |
        grep -E 'systemd1|Activat|StartServiceByName|JobRemoved|StartUnit|Error' |
        sed 's/ serial=[0-9]*//; s/ reply_serial=[0-9]*//'
    grep -A4 -E 'member=(ActivationRequest|ActivationFailure|JobRemoved|StartUnit)' "$monitor_log" |
        grep -E '^ +string' | sort | uniq -c
    rm -f "$monitor_log"
    exit $ok
)

start_limit() {
    ok=0
    since=$(date +%s)
    # Ended by reset-failed: until then the unit stays refused, whoever
    # asks for the start.
    hit_start_limit 10min || ok=1
    monitored_refusal || ok=1
    if systemctl start "$service"; then
        echo "  systemctl start was not refused"
        ok=1
    fi
    echo "after systemctl start: $(unit_state)"
    systemctl reset-failed "$service"
    expect "ok 8" number_of_ports || ok=1
    # Ended by the interval, counted from the start that was let through,
    # which the restart had made by the time it returned (so well before
    # hit_start_limit returns).
    interval=30
    hit_start_limit "${interval}s" || ok=1
    counted=$(date +%s)
    expect_start_failed timed || ok=1
    left=$((counted + interval + 1 - $(date +%s)))
    [ "$left" -le 0 ] || sleep "$left"
    expect "ok 8" number_of_ports || ok=1
    echo "systemd's journal of the unit:"
    journalctl --no-pager -q -u "$service" --since "@$since" | grep -E 'too quickly|start-limit|Failed|Scheduled'
    rm -f "$limit_drop_in"
    systemctl daemon-reload
    systemctl reset-failed "$service"
    return $ok
}

# --- Figures ----------------------------------------------------------------

figures() {
    {
        echo "Times (as $user):"
        echo
        as_user env G_SLICE=always-malloc "$tests/device-figures" times 30 || return 1
        echo
        echo "Heap with no main loop (as $user):"
        echo
        as_user env G_SLICE=always-malloc "$tests/device-figures" heap || return 1
        echo
        echo "Bus messages (as root, the bus monitor's):"
        echo
        env G_SLICE=always-malloc "$tests/device-figures" messages || return 1
        if [ -s "$results/restarts.md" ]; then
            echo
            echo "Calls across restarts (as $user; the restarts step's):"
            echo
            cat "$results/restarts.md"
        fi
    } > "$results/figures.md"
    cat "$results/figures.md"
}

# The figures as LAVA measurements, a case each: "NAME VALUE UNITS" lines
# from the figures' tables (figures.md, or the restarts step's alone).
lava_figures() {
    [ -n "$lava_case" ] || return 0
    figures=$results/figures.md
    [ -f "$figures" ] || figures=$results/restarts.md
    [ -f "$figures" ] || return 0
    awk -F' *[|] *' '
        /^Times/ { table = "times" } /^Heap/ { table = "heap" } /^Bus messages/ { table = "messages" }
        /^Calls across restarts/ || /^16 threads/ { table = "restarts" }
        !/^[|] *[`a-z]/ { next }
        { gsub(/`/, ""); bus = $3; gsub(/ /, "-", bus) }
        table == "times" { print "times-" $2 "-" bus, $4, "ratio" }
        table == "heap" { bus = $2; gsub(/ /, "-", bus); print "heap-" bus, $3, "bytes" }
        table == "messages" { print "messages-" $2 "-" bus, $4, "messages" }
        table == "restarts" && $2 == "idle, one thread, ms" { print "restarts-idle-call", $3, "ms" }
    ' "$figures" | while read -r name value units; do
        lava_result "$name" pass "$value" "$units"
    done
}

# --- The run ----------------------------------------------------------------

if ! fresh_device; then
    echo "FAIL fresh: the device has the project or its service already" | tee -a "$results/status"
    lava_result fresh fail
    echo 1 > "$results/exit"
    exit 0
fi
installed_packages > "$results/packages-before"
: > "$results/made"
# Stopped (scripts/board.sh sends TERM when it is interrupted), the job
# ends after the step that runs, and undoes what it did as it would have at
# the end. Its PID is for that.
stopped() {
    trap '' INT TERM HUP
    echo "FAIL stopped: the job was stopped before its end" | tee -a "$results/status"
    lava_result stopped fail
    failures=$((failures + 1))
    [ "$undo" != 1 ] || step undo "everything the job did is undone" undo_job
    echo "$failures" > "$results/exit"
    sync
    exit 0
}
trap stopped INT TERM HUP
echo $$ > "$results/pid"
# The checks' users: one in the callers' group (set-up puts it there), one not.
make_user "$user" --create-home --shell /bin/sh
make_user "$outsider" --create-home --shell /bin/sh

step install "the project's arm64 build installed" install_project
step bus "the system bus: $bus" bus_known
step device "$(features_what)" device_features
if [ "$has_bti" = yes ] || [ "$require_bti_pac" = 1 ]; then
    step forced-bti "a library that claims BTI without landing pads dies with SIGILL" forced_bti
else
    step forced-bti "a library that claims BTI without landing pads: $not_enforced" skip_without_bti
fi
step installed-tests "gnome-desktop-testing-runner libvirtualinput" installed_tests
step set-up "the integrator's files from $service_files" set_up_service
step demo "virtual-input-demo as $user" demo
step python "the README's Python line as $user" python_line
step gjs "the GJS line as $user" gjs_line
step in-its-unit "the name's owner is $service's MainPID, user virtualinput" in_its_unit
if [ "$has_bti" = yes ] || [ "$require_bti_pac" = 1 ]; then
    step guarded "bt in the VmFlags of the library's code" library_guarded
else
    step guarded "bt in the VmFlags of the library's code: $not_enforced" skip_without_bti
fi
step denied-member "a denied member gives AccessDenied" denied_member
step missing-policy "no policy file: AccessDenied, or a start that times out" missing_policy
step stop-and-call "systemctl stop, then a call starts it again" stop_and_call
step crash-at-start "a service that exits at start-up; the next call starts it" crash_at_start
step wrong-unit-name "SystemdService= naming no unit: systemd's error at once" wrong_unit_name
step no-activation "no activation file, the service stopped: ServiceUnknown" no_activation
step bus-started "activation files with only Exec=: the program, none, one failing, crashing, never owning" bus_started
step policy "root and $callers ($user) are served; $outsider gets AccessDenied, the service nothing" callers_policy
step restarts "16 threads of calls across $n_restarts restarts, $restart_gap s apart: every call accounted for, no start refused" across_restarts
# LAVA keeps only the console: the restarts' figures go there too.
[ -z "$lava_case" ] || [ ! -s "$results/restarts.md" ] || sed 's/^/    /' "$results/restarts.md"
step start-limit "a unit past its start limit: refused at once on dbus-broker, after 25 s on dbus-daemon, until reset-failed or the interval" start_limit
step figures "the figures" figures
lava_figures
trap '' INT TERM HUP
[ "$undo" != 1 ] || step undo "everything the job did is undone" undo_job

echo "$failures" > "$results/exit"
# The last case: the job ran to its end, and how many steps failed.
[ "$failures" = 0 ] && outcome=pass || outcome=fail
lava_result failed-steps "$outcome" "$failures" steps
sync
exit 0
