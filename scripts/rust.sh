#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The Rust crates (bindings/rust/) against a native build of the default
# preset: their generated code as gir makes it from the built GIR; built
# offline from Debian's crates, tested on the stand-in, a bus without the
# service and no bus; the manual's example; cargo doc and cargo package of
# the -sys crate; then built for arm64 and tested under qemu-aarch64 -cpu
# max. Rust needs Debian 13 or later: on Debian 12 this says so and does
# nothing (the other release's stage runs it in its Debian 13 root).
# Usage: rust.sh [BUILD_DIR]  (build/default unless given)
# Results: BUILD_DIR/rust/ (cargo's target directory and logs).
set -eu
cd "$(dirname "$0")/.."
src=$PWD
if [ "$(. /etc/os-release && echo "$VERSION_CODENAME")" = bookworm ]; then
    echo "rust.sh: SKIPPED on Debian 12: its rustc 1.63 is too old for glib 0.20; the Rust crates are built and tested in the other release's Debian 13 root (scripts/other-release.sh)"
    exit 0
fi
started=$(date +%s)
build=$(cd "${1:-build/default}" && pwd)
out=$build/rust
rm -rf "$out/check" "$out/aarch64-lib"
mkdir -p "$out"

fail() {
    echo "FAIL: rust.sh: $*" >&2
    exit 1
}
for tool in cargo rustc gir aarch64-linux-gnu-gcc qemu-aarch64 dbus-run-session; do
    command -v "$tool" > /dev/null || fail "no $tool: run scripts/setup.sh rust"
done
[ -x "$build/tests/virtual-input-stand-in" ] || fail "no stand-in in $build: build the default preset first"

# The crates are released with the library, at its version.
version=$(sed -n 's/^Version: //p' "$build/pkgconfig-uninstalled/virtualinput-uninstalled.pc" 2> /dev/null)
[ -n "$version" ] || fail "no pkgconfig-uninstalled/virtualinput-uninstalled.pc in $build: configure it again"
for crate in virtualinput-sys virtualinput; do
    grep -qx "version = \"$version\"" "bindings/rust/$crate/Cargo.toml" ||
        fail "bindings/rust/$crate/Cargo.toml: the crate's version is not the library's, $version"
done

# The generated code is what gir makes from this build's GIR.
mkdir -p "$out/check"
cp -R bindings/rust/virtualinput-sys bindings/rust/virtualinput "$out/check/"
sh bindings/rust/generate.sh "$build" "$out/check" || fail "generating the crates' code"
diff -ru bindings/rust/virtualinput-sys "$out/check/virtualinput-sys" &&
    diff -ru bindings/rust/virtualinput "$out/check/virtualinput" ||
    fail "the generated code differs from what gir makes from the GIR: run bindings/rust/generate.sh $build"
echo "rust.sh: the generated code is gir's"

# Offline, from Debian's crates; the build tree's uninstalled .pc. Cargo's
# own files stay in the build tree.
export CARGO_HOME="$out/cargo-home" CARGO_TARGET_DIR="$out/target" CARGO_BUILD_JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
stand_in=$build/tests/virtual-input-stand-in
with_stand_in() {
    sh "$src/testkit/with-stand-in.sh" "$@"
}
config=$src/bindings/rust/debian-registry.toml
cd bindings/rust

# Runs the test binary $2 of target $1 (native, or aarch64) on each bus it
# is written for; further arguments go to cargo.
run_tests() (
    target=$1 test=$2
    shift 2
    set -- cargo test --config "$config" "$@" -p virtualinput --test "$test"
    case "$test" in
    stand_in) with_stand_in "$stand_in" --max-ports=5 --answer=false -- "$@" ;;
    no_service) dbus-run-session -- sh -c 'DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS exec "$@"' sh "$@" ;;
    no_bus) DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/virtual-input-bus "$@" ;;
    esac > "$out/test-$target-$test.log" 2>&1 || { cat "$out/test-$target-$test.log" >&2; fail "$target: $test"; }
    grep '^test result:' "$out/test-$target-$test.log" | sed "s/^/  $target $test: /"
)

native() (
    export PKG_CONFIG_PATH="$build/pkgconfig-uninstalled" LD_LIBRARY_PATH="$build"
    cargo build --config "$config" --workspace --all-targets 2> "$out/build.log" ||
        { cat "$out/build.log" >&2; fail "cargo build"; }
    ! grep -q '^warning' "$out/build.log" || { cat "$out/build.log" >&2; fail "cargo build warns"; }
    for test in stand_in no_service no_bus; do
        run_tests native "$test"
    done
    # The manual's example, as the manual shows it, on the stand-in as it starts.
    with_stand_in "$stand_in" -- cargo run -q --config "$config" -p virtualinput --example ports \
        > "$out/example.out" 2> "$out/example.log" || { cat "$out/example.log" >&2; fail "the example"; }
    # The output the manual shows, its page's one text block.
    awk '/^```text$/ { take = 1; next } take && /^```$/ { exit } take' "$src/docs/introspection.md" \
        > "$out/example.expected"
    [ -s "$out/example.expected" ] || fail "docs/introspection.md shows no output of the example"
    diff -u "$out/example.expected" "$out/example.out" || fail "the example's output"
    echo "rust.sh: the example's output is the manual's"
    RUSTDOCFLAGS="-D warnings" cargo doc --config "$config" --no-deps -p virtualinput-sys -p virtualinput \
        > "$out/doc.log" 2>&1 || { cat "$out/doc.log" >&2; fail "cargo doc"; }
    # Every field the crates registry asks for; cargo warns of a missing one.
    cargo package --config "$config" --no-verify --allow-dirty -p virtualinput-sys > "$out/package.log" 2>&1 ||
        { cat "$out/package.log" >&2; fail "cargo package"; }
    ! grep -q '^warning' "$out/package.log" || { cat "$out/package.log" >&2; fail "cargo package warns"; }
    echo "rust.sh: cargo doc, and cargo package of virtualinput-sys: $(ls "$CARGO_TARGET_DIR/package/"*.crate)"
)

# The arm64 library on its own, with the toolchain file the aarch64 preset
# uses; the crates cross-built against its uninstalled .pc, with Debian's
# libstd-rust-dev:arm64 and the cross gcc as the linker, and their tests run
# under the emulator, the bus and the stand-in natively.
aarch64() (
    lib=$out/aarch64-lib
    cmake -S "$src" -B "$lib" --toolchain "$src/cmake/aarch64-linux-gnu.cmake" -DBUILD_TESTING=OFF \
        -DVIRTUAL_INPUT_BUILD_EXAMPLES=OFF -DVIRTUAL_INPUT_INTROSPECTION=OFF -DVIRTUAL_INPUT_VAPI=OFF \
        -DVIRTUAL_INPUT_DOCS=OFF -DVIRTUAL_INPUT_WERROR=ON > "$out/aarch64-lib.log" 2>&1 &&
        cmake --build "$lib" --target virtualinput >> "$out/aarch64-lib.log" 2>&1 ||
        { cat "$out/aarch64-lib.log" >&2; fail "the arm64 library"; }
    triple=aarch64-unknown-linux-gnu
    export PKG_CONFIG_PATH="$lib/pkgconfig-uninstalled" LD_LIBRARY_PATH="$lib"
    export PKG_CONFIG_aarch64_unknown_linux_gnu=aarch64-linux-gnu-pkg-config
    set -- --target "$triple" --config "target.$triple.linker='aarch64-linux-gnu-gcc'" \
        --config "target.$triple.runner=['qemu-aarch64', '-cpu', 'max']"
    cargo build --config "$config" "$@" --workspace --all-targets 2> "$out/aarch64-build.log" ||
        { cat "$out/aarch64-build.log" >&2; fail "cargo build for arm64"; }
    for test in stand_in no_service no_bus; do
        run_tests aarch64 "$test" "$@"
    done
    # Stable rustc has no option for branch protection (-Z branch-protection
    # is nightly's), and Debian's arm64 standard library is built without
    # it: the program's own text is unmarked, whatever the library is.
    # Should that change, the manual's arm64 page should say so.
    program=$(ls "$CARGO_TARGET_DIR/$triple/debug/examples/ports")
    readelf -n "$lib/libvirtualinput.so" | grep -q 'AArch64 feature: BTI, PAC' ||
        fail "the arm64 library has no BTI and PAC note"
    ! readelf -n "$program" | grep -q 'AArch64 feature:.*BTI' ||
        fail "the Rust program is marked for BTI now: update docs/arm64.md and this check"
    echo "rust.sh: arm64: the library is marked for BTI and PAC; the Rust program is not, as stable rustc makes it"
)

native
aarch64
echo "rust.sh: passed in $(($(date +%s) - started)) s"
