#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The job on the device, run by systemd as root once the system is up
# (scripts/device.sh lays out /job and boots the device). It installs the
# project, sets the stand-in up as the real system service from the
# integrator's files, and runs the checks; applications run as the
# unprivileged user "tester". Every step's output goes to
# /results/steps/NAME.log and its outcome to /results/status as
# "PASS|FAIL|SKIP NAME: what"; /results/exit holds the job's status.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
job=/job results=/results
mkdir -p "$results/steps"
: > "$results/status"
failures=0
user=tester

service=virtual-input.service
policy=/usr/share/dbus-1/system.d/com.tolm.VirtualInput.conf
activation=/usr/share/dbus-1/system-services/com.tolm.VirtualInput.service
unit=/usr/lib/systemd/system/$service
stand_in=/usr/libexec/virtualinput/virtual-input-stand-in
tests=/usr/libexec/installed-tests/libvirtualinput
call="/usr/bin/python3 $job/call.py"

# Runs a step: step NAME WHAT COMMAND...; the command's status decides,
# 77 meaning skipped.
step() {
    name=$1 what=$2
    shift 2
    "$@" > "$results/steps/$name.log" 2>&1
    status=$?
    case "$status" in
    0) outcome=PASS ;;
    77) outcome=SKIP ;;
    *) outcome=FAIL failures=$((failures + 1)) ;;
    esac
    echo "$outcome $name: $what" | tee -a "$results/status"
}

as_user() {
    runuser -u "$user" -- env HOME="/home/$user" PYTHONDONTWRITEBYTECODE=1 "$@"
}

reload_bus() {
    busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig
}

# expect WANTED CALL...: runs the call as the user; its outcome must be
# WANTED, or begin with it. How long it took is shown, not checked.
expect() {
    wanted=$1
    shift
    start=$(date +%s%N)
    got=$(as_user $call "$@")
    ms=$((($(date +%s%N) - start) / 1000000))
    echo "$* -> $got ($ms ms)"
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

# --- The project ------------------------------------------------------------

# With apt from a local directory; offline, for everything they depend on
# is in the image.
install_project() {
    mkdir -p /var/tmp/debs && cp "$job"/debs/*.deb /var/tmp/debs/ &&
        apt-get install -y /var/tmp/debs/*.deb
}

# --- The device -------------------------------------------------------------

device_features() {
    uname -a
    grep -m1 '^Features' /proc/cpuinfo
    for feature in bti paca pacg; do
        grep -m1 '^Features' /proc/cpuinfo | grep -qw "$feature" ||
            { echo "no $feature in /proc/cpuinfo"; return 1; }
    done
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
# with none).
installed_tests() {
    n=$(ls /usr/share/installed-tests/libvirtualinput/*.test 2>/dev/null | wc -l)
    as_user gnome-desktop-testing-runner --parallel=0 libvirtualinput > /tmp/installed-tests.log 2>&1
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
    useradd --system --no-create-home --shell /usr/sbin/nologin virtualinput
    install -m 644 "$service_files/com.tolm.VirtualInput.conf" /usr/share/dbus-1/system.d/
    install -m 644 "$service_files/com.tolm.VirtualInput.service" /usr/share/dbus-1/system-services/
    install -m 644 "$service_files/$service" /usr/lib/systemd/system/
    systemctl daemon-reload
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

# A denied member: the page's rule, in a file of its own.
denied_member() {
    cat > /etc/dbus-1/system.d/zz-deny-deactivate.conf <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy context="default">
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
# unit was found: the bus waits for the name that never comes, and GIO's
# 25 s for StartServiceByName end first.
start_failed="error G_IO_ERROR_TIMED_OUT - -- Error calling StartServiceByName for com.tolm.VirtualInput: Timeout was reached"

# No policy file: the running service's calls are refused; a stopped one
# starts, cannot own its name and exits.
missing_policy() {
    mv "$policy" /root/policy.saved
    reload_bus
    ok=0
    expect "error G_DBUS_ERROR_ACCESS_DENIED org.freedesktop.DBus.Error.AccessDenied" number_of_ports || ok=1
    systemctl stop "$service"
    expect "$start_failed" number_of_ports || ok=1
    systemctl status --no-pager "$service"
    mv /root/policy.saved "$policy"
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
    cp "$activation" /root/activation.saved
    sed -i 's/^SystemdService=.*/SystemdService=virtual-input-misspelt.service/' "$activation"
    reload_bus
    systemctl stop "$service"
    ok=0
    # systemd's error, its D-Bus name taken off by GDBus's proxy.
    expect "error G_IO_ERROR_DBUS_ERROR - -- Error calling StartServiceByName for com.tolm.VirtualInput: Unit virtual-input-misspelt.service not found." number_of_ports || ok=1
    cp /root/activation.saved "$activation"
    reload_bus
    expect "ok 8" number_of_ports || ok=1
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
    } > "$results/figures.md"
    cat "$results/figures.md"
}

# --- The run ----------------------------------------------------------------

step install "the project's arm64 build installed" install_project
step device "BTI and PAC in /proc/cpuinfo, on $(uname -r)" device_features
step forced-bti "a library that claims BTI without landing pads dies with SIGILL" forced_bti
step installed-tests "gnome-desktop-testing-runner libvirtualinput" installed_tests
step set-up "the integrator's files from $service_files" set_up_service
step demo "virtual-input-demo as $user" demo
step python "the README's Python line as $user" python_line
step gjs "the GJS line as $user" gjs_line
step in-its-unit "the name's owner is $service's MainPID, user virtualinput" in_its_unit
step guarded "bt in the VmFlags of the library's code" library_guarded
step denied-member "a denied member gives AccessDenied" denied_member
step missing-policy "no policy file: AccessDenied, or a start that times out" missing_policy
step stop-and-call "systemctl stop, then a call starts it again" stop_and_call
step crash-at-start "a service that exits at start-up; the next call starts it" crash_at_start
step wrong-unit-name "SystemdService= naming no unit: systemd's error at once" wrong_unit_name
step figures "the figures" figures

echo "$failures" > "$results/exit"
sync
exit 0
