#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Writes the crates' generated code with gir (package
# gir-rust-code-generator) from the built GIR and GIO's: the -sys crate's
# build.rs, src/lib.rs and the additions to its Cargo.toml, and the safe
# crate's src/auto/.
# Usage: generate.sh BUILD_DIR [CRATES_DIR]
# BUILD_DIR holds VirtualInput-1.0.gir; CRATES_DIR (this directory unless
# given) holds the crates, as a copy of them may for a check.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
crates=$(cd "${2:-$here}" && pwd)
girdir=${VIRTUAL_INPUT_GIR_DIR:-/usr/share/gir-1.0}
[ -f "$build/VirtualInput-1.0.gir" ] || { echo "generate.sh: no VirtualInput-1.0.gir in $build" >&2; exit 1; }
command -v gir > /dev/null || { echo "generate.sh: no gir (package gir-rust-code-generator)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# gir writes the directories it read into every file and versions.txt: a
# relative one, as gtk-rs's gir-files, keeps this machine's paths out.
mkdir "$work/gir-files"
for gir in GLib-2.0 GModule-2.0 GObject-2.0 Gio-2.0; do
    ln -s "$girdir/$gir.gir" "$work/gir-files/"
done
ln -s "$build/VirtualInput-1.0.gir" "$work/gir-files/"
for crate in virtualinput-sys virtualinput; do
    ln -s "$crates/$crate" "$work/$crate"
    # Unformatted, so that the output does not hang on whether rustfmt is
    # installed.
    (cd "$work" && gir --disable-format -c "$crate/Gir.toml" -d gir-files -o "$crate") ||
        { echo "generate.sh: gir failed for $crate" >&2; exit 1; }
done
