#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the library and runs the example against the stand-in service on a
# private bus.
set -eu
cd "$(dirname "$0")/.."
# Build on every core unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
sh scripts/setup.sh native
cmake --preset default
cmake --build --preset default --target virtual-input-demo virtual-input-stand-in
sh testkit/with-stand-in.sh build/default/tests/virtual-input-stand-in build/default/examples/virtual-input-demo
