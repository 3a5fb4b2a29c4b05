#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what building and testing need, when it is missing, on Debian 12
# or 13.
# Usage: setup.sh [native] [cross] [gi] [packages] [roots] [bench] [device] [rust]
set -eu

# xdg-dbus-proxy: the sandbox's filter, for the sandbox test; Meson and
# Ninja: the Meson consumers (scripts/sysroot.sh); Python's YAML and Jinja:
# the device's LAVA job, rendered in its test with no device (board-over-ssh).
native="cmake g++ make pkg-config libglib2.0-dev libglib2.0-bin dbus-daemon
libgtest-dev libbenchmark-dev valgrind binutils abigail-tools xdg-dbus-proxy meson ninja-build
python3-yaml python3-jinja2"
# The arm64 build, its packages (crossbuild-essential-arm64) and its tests.
# The emulated test programs load arm64's own C++ runtime: the cross
# compiler's copy lies outside the paths qemu-aarch64's guest loader searches.
cross="g++-aarch64-linux-gnu qemu-user libglib2.0-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64
crossbuild-essential-arm64"
# GObject Introspection, the Python and GJS tests through the typelib, the
# Vala binding (vapigen) and its test (valac), the reference manual, and the
# python-dbusmock template's test. The cross build's typelib is made with
# these too, the target's programs run by the emulator.
gi="gobject-introspection libgirepository1.0-dev gir1.2-glib-2.0 python3-gi python3-pytest gjs
gi-docgen valac python3-dbusmock"
# The Debian packages and their checks, Debian's QA jobs among them
# (reprotest's time, locale and user variations need faketime, locales-all
# and sudo); what each package build needs comes from debian/control
# (scripts/packages.sh runs apt-get build-dep).
packages="dpkg-dev debhelper lintian blhc reprotest diffoscope-minimal faketime locales-all sudo"
# The Debian roots (made with debootstrap) in which the packages are tested
# with autopkgtest and piuparts, and the other release is built.
roots="debootstrap autopkgtest piuparts"
# The benchmark report: Google Benchmark's compare.py module (libbenchmark-tools,
# whose U test needs SciPy), Jinja for the page and matplotlib for the plots.
bench="python3 python3-jinja2 python3-matplotlib python3-scipy libbenchmark-tools"
# The emulated arm64 device (scripts/device.sh): the system emulator, the
# first stage of its image, the initrd and the disk image, and ssh, which
# the job runs over as on a board (scripts/board.sh). The device's own
# kernel and busybox are arm64 packages, downloaded, not installed. LAVA's
# dispatcher runs the device's LAVA job (tests/device/lava), with the
# device's disk a qcow2 (qemu-img) on top of its image; Debian 13 has no
# lava-dispatcher, and there scripts/device.sh does without.
device="qemu-system-arm debootstrap cpio e2fsprogs xz-utils openssh-client python3-jinja2 python3-yaml
qemu-utils"
[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" != bookworm ] || device="$device lava-dispatcher"
# The Rust crates (scripts/rust.sh), from Debian 13 on: Debian 12's rustc
# 1.63 and glib-rs 0.14 are too old for glib 0.20, and there the set is
# empty. gir writes the crates' code; they build offline from Debian's
# crates, the -sys crate's dev-dependencies too, which cargo resolves for
# any build. For arm64: the target's standard library, the cross gcc as its
# linker (g++ for the library, built on its own), the target's GLib and the
# emulator.
rust="rustc cargo gir-rust-code-generator librust-glib-dev librust-gio-dev librust-glib-sys-dev
librust-libc-dev librust-system-deps-dev librust-shell-words-dev librust-tempfile-dev
cmake pkg-config dbus-daemon libstd-rust-dev:arm64 gcc-aarch64-linux-gnu g++-aarch64-linux-gnu
libglib2.0-dev:arm64 qemu-user"
[ "$(. /etc/os-release && echo "$VERSION_CODENAME")" != bookworm ] || rust=""

wanted=""
for set in "${@:-native}"; do
    case "$set" in
    native) wanted="$wanted $native" ;;
    cross) wanted="$wanted $cross" ;;
    gi) wanted="$wanted $gi" ;;
    packages) wanted="$wanted $packages" ;;
    roots) wanted="$wanted $roots" ;;
    bench) wanted="$wanted $bench" ;;
    device) wanted="$wanted $device" ;;
    rust) wanted="$wanted $rust" ;;
    *) echo "setup.sh: unknown package set '$set'" >&2; exit 2 ;;
    esac
done

case " $* " in
*" cross "* | *" device "* | *" rust "*)
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        dpkg --add-architecture arm64
    fi ;;
esac

missing=""
for pkg in $wanted; do
    if ! dpkg-query -W -f '${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $pkg"
    fi
done

if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
    # lava-run runs the device's job with no server: the worker that the
    # package starts would only ask a server at localhost for jobs, for
    # ever. (A worker that was here before is left as it was.)
    case " $missing " in
    *" lava-dispatcher "*)
        [ ! -d /run/systemd/system ] || systemctl disable --now lava-worker.service 2>/dev/null || true ;;
    esac
fi
