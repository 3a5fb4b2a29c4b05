#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the binary packages of one build: each of the six is there and
# holds exactly its files (tests/packages/files), the fields that make them
# co-installable and their dependencies right, the symbols file against what
# the library exports, and the packaged library as tests/check-library.sh
# checks the built one (with the BTI and PAC note for arm64).
#
# Usage: check-debs.sh CHANGES_FILE
set -eu
changes=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(dirname "$changes")
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-debs-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

arch=$(sed -n 's/^Architecture: *//p' "$changes" | tr ' ' '\n' | grep -vx -e all -e source | head -n 1)
ma=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
packages="libvirtualinput libvirtualinput-dev gir1.2-virtualinput-1.0 libvirtualinput-doc
virtualinput-stand-in libvirtualinput-tests"

deb_of() {
    for deb in "$dir/$1"_*_"$arch".deb "$dir/$1"_*_all.deb; do
        [ -f "$deb" ] && { echo "$deb"; return 0; }
    done
    return 1
}

# The fields that matter: Multi-Arch for the packages a device may carry for
# two architectures, and the exact-version dependencies between them.
field() {
    dpkg-deb -f "$(deb_of "$1")" "$2"
}
expect_field() {
    package=$1 name=$2 want=$3
    value=$(field "$package" "$name")
    case ", $value, " in
    *", $want, "* | *", $want ("*) ;;
    *) fail "$package: $name is '$value', lacking '$want'" ;;
    esac
}

# any_matches LIST FILE PATTERN: whether a line of LIST, as the pattern,
# matches FILE, or, as the file, matches PATTERN.
any_matches() {
    while read -r line; do
        # shellcheck disable=SC2254
        case "${2:-$line}" in ${3:-$line}) return 0 ;; esac
    done < "$1"
    return 1
}

for package in $packages; do
    deb=$(deb_of "$package") || { fail "no $package package in $dir"; continue; }
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort > "$tmp/$package.list"
    awk -v p="$package" -v a="$arch" '$1 == p && (NF == 2 || $3 == a) { print $2 }' "$here/files" |
        sed "s|MA|$ma|" > "$tmp/$package.want"
    printf '%s\n' "usr/share/doc/$package/changelog.gz" "usr/share/doc/$package/copyright" >> "$tmp/$package.want"
    while read -r file; do
        any_matches "$tmp/$package.want" "$file" "" || fail "$package has $file"
    done < "$tmp/$package.list"
    while read -r pattern; do
        any_matches "$tmp/$package.list" "" "$pattern" || fail "$package lacks $pattern"
    done < "$tmp/$package.want"
done
[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }

version=$(field libvirtualinput Version)
expect_field libvirtualinput Multi-Arch same
expect_field libvirtualinput-dev Multi-Arch same
expect_field gir1.2-virtualinput-1.0 Multi-Arch same
expect_field libvirtualinput-doc Architecture all
expect_field libvirtualinput-dev Depends "libvirtualinput (= $version)"
expect_field libvirtualinput-dev Depends "gir1.2-virtualinput-1.0 (= $version)"
expect_field libvirtualinput-dev Depends libglib2.0-dev
expect_field gir1.2-virtualinput-1.0 Depends "libvirtualinput (= $version)"
# The GIR's -dev name, by Debian 13's policy, on every release.
expect_field libvirtualinput-dev Provides "gir1.2-virtualinput-1.0-dev (= $version)"
# GIO's introspection data as this release's dh_girepository names it:
# Debian 12's by the package that holds GLib's typelibs, later ones by the
# name of each namespace, for the GIR's package too.
if [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ]; then
    expect_field gir1.2-virtualinput-1.0 Depends gir1.2-glib-2.0
else
    expect_field gir1.2-virtualinput-1.0 Depends gir1.2-gio-2.0
    expect_field libvirtualinput-dev Depends gir1.2-gio-2.0-dev
fi
for package in libvirtualinput virtualinput-stand-in gir1.2-virtualinput-1.0; do
    expect_field libvirtualinput-tests Depends "$package (= $version)"
done

# The symbols file is keyed on the name an application records, and lists
# exactly what the library exports.
dpkg-deb -x "$(deb_of libvirtualinput)" "$tmp/lib"
dpkg-deb --ctrl-tarfile "$(deb_of libvirtualinput)" | tar -xf - -C "$tmp" ./symbols
library="$tmp/lib/usr/lib/$ma/libvirtualinput.so"
[ "$(head -n 1 "$tmp/symbols")" = "libvirtualinput.so libvirtualinput #MINVER#" ] ||
    fail "the symbols file starts '$(head -n 1 "$tmp/symbols")'"
sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$tmp/symbols" | sort > "$tmp/listed"
readelf --dyn-syms -W "$library" | awk '$5 == "GLOBAL" && $7 != "UND" && $4 == "FUNC" { print $8 }' |
    sort > "$tmp/exported"
diff -u "$tmp/exported" "$tmp/listed" || fail "the symbols file does not list what the library exports"

bti=""
[ "$arch" = arm64 ] && bti=--bti
sh "$here/../check-library.sh" "$library" $bti > "$tmp/library.log" ||
    { cat "$tmp/library.log"; fail "the packaged library"; }

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "$arch packages: ok"
