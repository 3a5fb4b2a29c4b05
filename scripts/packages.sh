#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages from a copy of this tree, natively and for
# arm64, into build/packages/ARCH/; checks them with lintian and
# tests/packages/check-debs.sh, and their build logs with blhc; runs the
# other QA jobs of Debian's CI (Salsa CI) on the native ones: -A and -B
# builds, the build profiles, reprotest; then tests them as Debian does,
# with autopkgtest (debian/tests) and piuparts, in a fresh root of this
# machine's Debian release (tests/packages/installed-root.sh). Needs root.
#
# Usage: packages.sh [--native] [--no-root]
#   --native   the native packages only
#   --no-root  neither autopkgtest nor piuparts
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
# copy_tree, the tree as a source package has it.
. tests/packages/roots.sh
out=$src/build/packages
native=$(dpkg --print-architecture)
only_native="" root=yes
for arg in "$@"; do
    case "$arg" in
    --native) only_native=yes ;;
    --no-root) root="" ;;
    *) echo "packages.sh: unknown argument '$arg'" >&2; exit 2 ;;
    esac
done
if [ -n "$only_native" ]; then
    sh scripts/setup.sh native gi packages
else
    sh scripts/setup.sh native cross gi packages
fi
[ -z "$root" ] || sh scripts/setup.sh roots

# What a build needs, as debian/control says for its profiles.
build_deps() {
    if ! dpkg-checkbuilddeps "$@" > /dev/null 2>&1; then
        apt-get update -q > /dev/null
        DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q "$@" ./ > /dev/null
    fi
}

# One build into $out/NAME/, its log $out/NAME.log, from a copy of the tree
# without its build directories (as .gitignore has them), with the suites
# already run; the rest are dpkg-buildpackage's arguments.
build() (
    name=$1
    shift
    version=$(dpkg-parsechangelog -S Version)
    rm -rf "${out:?}/$name"
    tree=$out/$name/libvirtualinput-$version
    copy_tree "$src" "$tree"
    (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
        dpkg-buildpackage -us -uc "$@") > "$out/$name.log" 2>&1 ||
        { tail -n 40 "$out/$name.log" >&2; echo "FAIL: dpkg-buildpackage $* (log: $out/$name.log)" >&2; exit 1; }
    rm -rf "$tree"
)

# lintian as Debian's CI runs it, with the informational, pedantic and
# experimental tags shown; any tag fails, as each is fixed or overridden.
# The Standards-Version is Debian 13's, newer than Debian 12's lintian knows.
# With --cross, lintian's spelling check of binaries is left out: in the
# arm64 machine code Debian 13's lintian reads words it takes for misspelt
# ("TAht"), and the programs' own strings are the native build's, checked
# there.
lint() (
    suppress=newer-standards-version
    [ "${2:-}" != --cross ] || suppress=$suppress,spelling-error-in-binary
    status=0
    lintian --display-info --pedantic --display-experimental --suppress-tags "$suppress" \
        --fail-on error,warning,info,pedantic,experimental "$1" > "$1.lintian" 2>&1 || status=$?
    grep -v 'running with root privileges' "$1.lintian" || true
    [ "$status" = 0 ] || { echo "FAIL: lintian on $1" >&2; exit 1; }
)

# blhc on a build's log: every compile and link with all the hardening
# flags, as it reads the commands. A line that must stay is answered in the
# log itself, where debian/rules prints it.
hardening() (
    blhc --all --line-numbers "$1" > "$1.blhc" 2>&1 ||
        { cat "$1.blhc" >&2; echo "FAIL: blhc --all on $1" >&2; exit 1; }
    echo "blhc --all: $(basename "$1"): ok"
)

# That the build NAME gave exactly the packages PACKAGE..., each with the
# same files as the full native build's, but for the manual pages and the
# examples, which debhelper leaves out under nodoc.
gave() (
    name=$1
    shift
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/virtual-input-gave-XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    for deb in "$out/$name"/*.deb; do dpkg-deb -f "$deb" Package; done | grep -v -- '-dbgsym$' | sort > "$tmp/got"
    printf '%s\n' "$@" | sort > "$tmp/want"
    diff -u "$tmp/want" "$tmp/got" > "$tmp/diff" ||
        { cat "$tmp/diff" >&2; echo "FAIL: the packages of dpkg-buildpackage $name" >&2; exit 1; }
    for package; do
        for build in "$native" "$name"; do
            dpkg-deb -c "$out/$build/${package}_"*.deb | awk '{ print $6 }' |
                grep -v -e '^\./usr/share/man/' -e '^\./usr/share/doc/[^/]*/examples/' | sort > "$tmp/$build.list"
        done
        diff -u "$tmp/$native.list" "$tmp/$name.list" > "$tmp/diff" ||
            { cat "$tmp/diff" >&2; echo "FAIL: $package from $name differs from the full build's" >&2; exit 1; }
    done
    echo "dpkg-buildpackage $name: $*: ok"
)

build_deps -Pnocheck
echo "Building the $native packages"
build "$native" -Pnocheck
changes=$(ls "$out/$native"/*.changes)
lint "$changes"
hardening "$out/$native.log"
sh tests/packages/check-debs.sh "$changes"
if [ -z "$only_native" ]; then
    build_deps -a arm64 -Pcross,nocheck
    echo "Building the arm64 packages"
    build arm64 -b -a arm64 -Pcross,nocheck
    changes=$(ls "$out/arm64"/*.changes)
    lint "$changes" --cross
    hardening "$out/arm64.log"
    sh tests/packages/check-debs.sh "$changes"
fi

# The architecture-independent and the architecture-dependent packages each
# on their own, with the other profiles debian/control names (noinsttest,
# which no architecture-independent package depends on, spares the -A build
# the suites).
echo "Building the $native packages by parts and profiles"
build "$native-indep" -A -Pnocheck,noinsttest
gave "$native-indep" libvirtualinput-doc
build "$native-arch" -B -Pnocheck,nodoc,noinsttest
gave "$native-arch" libvirtualinput libvirtualinput-dev gir1.2-virtualinput-1.0 virtualinput-stand-in

# Two builds that differ in time, time zone, locale, user and umask give
# the same packages; what differs, diffoscope shows in $out/reprotest/. Not
# the build path: the suites and the stand-in record their build tree, to
# run from it (the stand-in's path, and the build RPATH's string that
# CMake's install leaves in .dynstr).
echo "reprotest: two $native builds"
builder=virtual-input-build
id -u "$builder" > /dev/null 2>&1 ||
    useradd --system --user-group --home-dir /nonexistent --shell /usr/sbin/nologin "$builder"
rm -rf "$out/reprotest" "$out/reprotest-src" "$out/reprotest-bin"
copy_tree "$src" "$out/reprotest-src"
# Debian 12's reprotest runs "sudo -h localhost CMD", which its sudo refuses
# ("a remote host may only be specified when listing privileges"). The two
# builds share a sticky parent directory: each removes the files it leaves
# there beside the packages, which the other, as another user, could not
# replace.
mkdir -p "$out/reprotest-bin"
printf '%s\n' '#!/bin/sh' '[ "$1 $2" != "-h localhost" ] || shift 2' 'exec /usr/bin/sudo "$@"' \
    > "$out/reprotest-bin/sudo"
chmod +x "$out/reprotest-bin/sudo"
# faketime keeps its semaphores in /dev/shm, which the other user must be
# able to write: in a build root whose /dev is /dev bound without the
# mounts under it, it is not; reprotest gets a /dev/shm of its own.
PATH=$out/reprotest-bin:$PATH unshare --mount --propagation unchanged \
    sh -c 'mount --make-rprivate /dev && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' sh \
    reprotest --store-dir "$out/reprotest" --min-cpus="$(nproc)" \
    --variations=time,timezone,locales,user_group,umask \
    --vary=user_group.available+="$builder:$builder" \
    -c "DEB_BUILD_OPTIONS='nocheck parallel=$(nproc)' dpkg-buildpackage -us -uc -b -Pnocheck &&
        rm ../*.buildinfo ../*.changes" \
    "$out/reprotest-src" '../*.deb' > "$out/reprotest.log" 2>&1 ||
    { tail -n 60 "$out/reprotest.log" >&2; echo "FAIL: reprotest (log: $out/reprotest.log, $out/reprotest/)" >&2; exit 1; }
rm -rf "$out/reprotest-src" "$out/reprotest-bin"
tail -n 3 "$out/reprotest.log"

[ -z "$root" ] || sh tests/packages/installed-root.sh --piuparts "$out/$native"
