# SPDX-License-Identifier: LGPL-2.1-or-later
# The emulated arm64 Debian device, sourced by scripts/device.sh: the cached
# image, Debian's arm64 kernel with a small initrd, and one boot of it.
# Nothing here touches the host's kernel state: the guest's programs run in
# qemu-system-aarch64 (TCG), never on the host.

device_cache=${VIRTUAL_INPUT_DEVICE_CACHE:-/var/cache/libvirtualinput-device}
device_dir=$PWD/tests/device  # scripts/device.sh runs from the top of the tree
# The device's Debian release is the one its packages are built on, this
# machine's: Debian 12 on CI's.
device_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# What the image holds beyond debootstrap's minbase: the init system and the
# system buses (Debian's default, dbus-daemon, and dbus-broker, which a boot
# may take instead: start_device), the ssh server that the host
# reaches it through, and what the checks run. debootstrap takes the first
# of a dependency's alternatives only if it is named: dbus-user-session is
# the session bus that gjs's GTK needs through dconf. debootstrap takes no
# virtual package either: Debian 13's typelibs for GTK depend on
# gir1.2-freedesktop's by their virtual names. What the project's own
# packages depend on is added from the packages themselves (image_packages).
device_base_packages="systemd systemd-sysv dbus dbus-broker dbus-user-session openssh-server python3-gi gjs
gir1.2-freedesktop gnome-desktop-testing"
# The project's packages that a device takes, which are installed from the
# job, not the archive (the -dev and -doc packages are for building);
# scripts/board.sh takes the same to a real board.
device_own_packages="libvirtualinput gir1.2-virtualinput-1.0 virtualinput-stand-in
libvirtualinput-tests"
# The emulated CPU. -cpu max has BTI and PAC, which the checks then require;
# the implementation-defined PAC algorithm is the cheap one to emulate, and
# still enforced. VIRTUAL_INPUT_DEVICE_CPU names another, such as
# cortex-a72, which has neither (as many boards do), to see what the checks
# say on such a CPU.
device_cpu=${VIRTUAL_INPUT_DEVICE_CPU:-max,pauth-impdef=on}
# The system bus that a run boots with: dbus-daemon, or dbus-broker.
device_bus=${VIRTUAL_INPUT_DEVICE_BUS:-dbus-daemon}
# Modules the initrd loads, with what they depend on: the disk, its file
# system (ext4's checksums need crc32c), the 9p share and the network card.
device_modules="virtio_pci virtio_blk crc32c_generic ext4 9pnet_virtio 9p virtio_net"

# The same Debian mirror as this machine's own apt sources.
device_mirror() {
    mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -v security | head -1)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || { echo "device: no Debian mirror in the apt sources" >&2; return 1; }
    echo "$mirror"
}

# Copies the packages of $device_own_packages from $1 into $2.
device_debs() {
    mkdir -p "$2"
    for package in $device_own_packages; do
        cp "$1/${package}_"*_arm64.deb "$2/" 2>/dev/null || {
            echo "device: no ${package}_*_arm64.deb in $1 (sh scripts/packages.sh makes them)" >&2
            return 1
        }
    done
}

# The image's package list: the base set and everything the .debs in $1
# (if any) depend on, but for each other; the first of any alternatives.
image_packages() {
    {
        echo $device_base_packages
        for deb in "$1"/*.deb; do
            [ -f "$deb" ] || continue
            dpkg-deb -f "$deb" Depends Pre-Depends
        done | sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
            sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep . |
            grep -vxF "$(echo $device_own_packages | tr ' ' '\n')" || true
    } | tr ' ' '\n' | grep . | while read -r package; do
        # debootstrap takes no virtual package (Debian 13's gir1.2-gio-2.0):
        # the package that provides it instead.
        # (Asked without the architecture, which an arch-all package lacks.)
        if apt-cache show --no-all-versions "$package" 2>/dev/null | grep -q '^Package:'; then
            echo "$package"
        else
            apt-cache showpkg "$package" | sed -n '/^Reverse Provides:/{n;s/[: ].*//p;q}'
        fi
    done | sort -u | tr '\n' ' '
}

# Debian's arm64 kernel (the version linux-image-arm64 names) and busybox,
# downloaded with apt, not installed, and kept in the cache: the kernel
# image, busybox and the modules of $device_modules with what they need,
# in loading order (modules/order). Prints the directory.
device_kernel() {
    package=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -1)
    [ -n "$package" ] || {
        echo "device: apt knows no linux-image-arm64:arm64 (is arm64 an apt architecture?)" >&2
        return 1
    }
    dir=$device_cache/$package
    # Made anew when the modules asked for change.
    if [ "$(cat "$dir/ok" 2>/dev/null)" != "$device_modules" ]; then
        rm -rf "$dir" && mkdir -p "$dir/download" "$dir/modules"
        # apt's sandbox user must be able to write there.
        chown _apt "$dir/download" 2>/dev/null || true
        (cd "$dir/download" && apt-get download -q "$package:arm64" busybox-static:arm64) >&2
        for deb in "$dir"/download/*.deb; do dpkg-deb -x "$deb" "$dir/tree"; done
        # Debian 12 has the modules and busybox in /lib and /bin, 13 in /usr.
        for moddir in "$dir"/tree/lib/modules/* "$dir"/tree/usr/lib/modules/*; do
            [ ! -d "$moddir" ] || break
        done
        module_closure "$moddir" > "$dir/order.paths" || return 1
        while read -r path; do
            cp "$moddir/$path" "$dir/modules/"
            basename "$path" >> "$dir/modules/order"
        done < "$dir/order.paths"
        mv "$dir"/tree/boot/vmlinuz-* "$dir/vmlinuz"
        for busybox in "$dir/tree/bin/busybox" "$dir/tree/usr/bin/busybox"; do
            [ ! -f "$busybox" ] || mv "$busybox" "$dir/busybox"
        done
        rm -rf "$dir/download" "$dir/tree" "$dir/order.paths"
        echo "$device_modules" > "$dir/ok"
    fi
    echo "$dir"
}

# The modules in $device_modules and what they need, in loading order, as
# paths under the kernel's module directory $1.
module_closure() {
    (
        cd "$1"
        seen=" "
        # Only the positional parameters are the call's own in sh, so the
        # module's file is looked up again after its dependencies. Debian
        # 13's are compressed, and busybox's insmod takes them plain.
        file_of() {
            f=$(find kernel -name "$(echo "$1" | tr - _).ko*" -o -name "$(echo "$1" | tr _ -).ko*" | head -1)
            case "$f" in *.xz) xz -d "$f" && f=${f%.xz} ;; esac
            echo "$f"
        }
        # Built into the kernel (as Debian 13's virtio_pci is): nothing to load.
        builtin() {
            grep -qE "/($(echo "$1" | tr - _)|$(echo "$1" | tr _ -))\.ko\$" modules.builtin 2>/dev/null
        }
        add() {
            case "$seen" in *" $(echo "$1" | tr - _) "*) return ;; esac
            seen="$seen$(echo "$1" | tr - _) "
            ! builtin "$1" || return 0
            [ -n "$(file_of "$1")" ] || { echo "device: no module $1" >&2; exit 1; }
            for dep in $(tr '\0' '\n' < "$(file_of "$1")" | sed -n 's/^depends=//p' | tr , ' '); do
                add "$dep"
            done
            file_of "$1"
        }
        for m in $device_modules; do add "$m"; done
    )
}

# An initrd of busybox, the modules, tests/device/init and the image's
# setup script into $2, for the kernel in $1 (device_kernel's directory).
make_initrd() {
    initrd_dir=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-initrd-XXXXXX")
    mkdir -p "$initrd_dir/bin" "$initrd_dir/proc" "$initrd_dir/sys" "$initrd_dir/dev" "$initrd_dir/newroot"
    cp "$1/busybox" "$initrd_dir/bin/busybox"
    cp -r "$1/modules" "$initrd_dir/modules"
    cp "$device_dir/init" "$device_dir/setup-image.sh" "$initrd_dir/"
    chmod 755 "$initrd_dir/init"
    (cd "$initrd_dir" && find . | cpio -o -H newc --quiet | gzip -1) > "$2"
    rm -rf "$initrd_dir"
}

# Starts the device, to power off within TIMEOUT seconds or be killed; sets
# qemu_pid. Usage: start_device TIMEOUT MODE DISK INITRD CONSOLE_LOG [SHARE SSH_PORT]
# MODE is build (the image is written) or run (a snapshot: the image stays
# as it was). A run boots with SHARE as the read-only share /job, whose
# authorized_keys (if any) root's ssh login takes, and a network of qemu's
# own with no way out, on which the host reaches the device's ssh server on
# 127.0.0.1:SSH_PORT. A run's system bus is $device_bus's.
start_device() {
    # Names of its own: the caller's console, mode and the like stay the caller's.
    vm_limit=$1
    shift
    vm_mode=$1 vm_disk=$2 vm_initrd=$3 vm_console=$4 vm_share=${5:-} vm_ssh_port=${6:-}
    # Making the image, the guest's flushes need not reach the disk: a
    # build that does not finish is thrown away.
    vm_cache=writeback
    [ "$vm_mode" != build ] || vm_cache=unsafe
    set -- -drive "if=none,id=root,format=raw,cache=$vm_cache,file=$vm_disk" -device virtio-blk-pci,drive=root
    if [ "$vm_mode" = run ]; then
        set -- "$@" -snapshot \
            -fsdev "local,id=job,path=$vm_share,security_model=none,readonly=on" \
            -device virtio-9p-pci,fsdev=job,mount_tag=job \
            -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$vm_ssh_port-:22" \
            -device virtio-net-pci,netdev=net,romfile=
    fi
    # The network card needs no boot ROM (nor the package that has it): the
    # kernel is booted directly.
    timeout --kill-after=10 "$vm_limit" qemu-system-aarch64 -M virt -cpu "$device_cpu" \
        -smp 2 -m 1536 -nodefaults -no-reboot -display none -serial "file:$vm_console" \
        -kernel "$kernel_dir/vmlinuz" -initrd "$vm_initrd" \
        -append "console=ttyAMA0 panic=-1 quiet vi.mode=$vm_mode vi.bus=$device_bus" "$@" &
    qemu_pid=$!
}

# Waits for the device that start_device started to end; returns qemu's
# status. Its own variable: the caller's status is the caller's.
wait_device() {
    device_status=0
    wait "$qemu_pid" || device_status=$?
    qemu_pid=""
    return "$device_status"
}

# Boots the device once and waits for it to power off; start_device's usage.
boot_device() {
    start_device "$@"
    wait_device
}

# LAVA's device types, which only lava-server's package has: those of the
# server that goes with the installed dispatcher, unpacked (not installed)
# into the cache; prints their directory. VIRTUAL_INPUT_LAVA_DEVICE_TYPES
# names a lab's own instead.
lava_device_types() {
    if [ -n "${VIRTUAL_INPUT_LAVA_DEVICE_TYPES:-}" ]; then
        echo "$VIRTUAL_INPUT_LAVA_DEVICE_TYPES"
        return 0
    fi
    version=$(dpkg-query -W -f '${Version}' lava-dispatcher 2>/dev/null) ||
        { echo "device: lava-dispatcher is not installed (sh scripts/setup.sh device)" >&2; return 1; }
    dir=$device_cache/lava-server-$version
    if [ ! -f "$dir/device-types/qemu.jinja2" ]; then
        rm -rf "$dir" && mkdir -p "$dir/download"
        chown _apt "$dir/download" 2>/dev/null || true
        (cd "$dir/download" && apt-get download -q "lava-server=$version") >&2 || return 1
        dpkg-deb -x "$dir"/download/lava-server_*.deb "$dir/tree" || return 1
        mv "$dir/tree/usr/share/lava-server/device-types" "$dir/device-types"
        rm -rf "$dir/download" "$dir/tree"
    fi
    echo "$dir/device-types"
}

# The job's directory in $1, which a device runs: guest.sh and its helper,
# the integrator's files as the source has them (the job checks the stand-in
# package's copies against them), and the packages from $2.
make_job() {
    mkdir -p "$1/service"
    cp "$device_dir/guest.sh" "$device_dir/call.py" "$1/" &&
        cp "$device_dir"/../../examples/service/* "$1/service/" &&
        device_debs "$2" "$1/debs" && chmod -R go+rX "$1"
}

# True if results may go to directory $1: it is missing or empty, or an
# earlier run's, which has file $2. Nothing else is replaced.
results_replaceable() {
    [ ! -e "$1" ] || { [ -d "$1" ] && { [ -z "$(ls -A "$1")" ] || [ -f "$1/$2" ]; }; }
}

# The image's stamp: what makes it, so that a change rebuilds it.
image_stamp() {
    { echo "$device_suite $1"; cat "$device_dir/vm.sh" "$device_dir/init" "$device_dir/setup-image.sh"; } |
        sha256sum | cut -d' ' -f1
}

# Makes the image in $device_cache/image.raw unless its stamp is current:
# debootstrap's first stage on the host (downloading, unpacking), the
# second in the device (running the packages' scripts on arm64).
# Usage: make_image PACKAGE_LIST INITRD TIMEOUT
make_image() {
    stamp=$(image_stamp "$1")
    [ -f "$device_cache/image.raw" ] && [ "$(cat "$device_cache/image.stamp" 2>/dev/null)" = "$stamp" ] &&
        return 0
    echo "device: making the arm64 Debian image (packages: $1)"
    mirror=$(device_mirror) || return 1
    root=$device_cache/root
    rm -rf "$root" "$device_cache/image.raw" "$device_cache/image.stamp"
    mkdir -p "$device_cache/debs"
    include=$(echo $1 | tr ' ' ,)
    debootstrap --foreign --arch=arm64 --variant=minbase --include="$include" \
        --cache-dir="$device_cache/debs" "$device_suite" "$root" "$mirror" \
        > "$device_cache/debootstrap.log" 2>&1 || {
        echo "device: debootstrap failed; see $device_cache/debootstrap.log" >&2
        return 1
    }
    trim_index "$root"
    truncate -s 4G "$device_cache/image.part"
    mkfs.ext4 -q -F -L device -d "$root" "$device_cache/image.part"
    rm -rf "$root"
    boot_device "$3" build "$device_cache/image.part" "$2" "$device_cache/build-console.log" || true
    if ! grep -q 'virtualinput-device: image ready' "$device_cache/build-console.log"; then
        echo "device: the image's second stage failed; see $device_cache/build-console.log" >&2
        return 1
    fi
    mv "$device_cache/image.part" "$device_cache/image.raw"
    echo "$stamp" > "$device_cache/image.stamp"
}

# The device's ssh host key, as the image holds it, for the host's
# known_hosts: the device is checked like any other.
device_host_key() {
    debugfs -R "cat /etc/ssh/ssh_host_ed25519_key.pub" "$device_cache/image.raw" 2>/dev/null |
        grep '^ssh-ed25519 '
}

# debootstrap's second stage reads the whole package index again, which is
# slow under emulation; it needs only the packages the first stage chose.
trim_index() {
    chosen=$(cat "$1"/debootstrap/required "$1"/debootstrap/base 2>/dev/null | tr ' ' '\n' | grep . | sort -u)
    for index in "$1"/var/lib/apt/lists/*_Packages; do
        [ -f "$index" ] || continue
        awk -v chosen="$(echo $chosen)" '
            BEGIN { n = split(chosen, names, " "); for (i = 1; i <= n; i++) keep[names[i]] = 1 }
            /^Package: / { take = ($2 in keep) }
            take { print }
            /^$/ { take = 0 }' "$index" > "$index.trimmed"
        mv "$index.trimmed" "$index"
    done
}
