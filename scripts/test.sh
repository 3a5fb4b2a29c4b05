#!/bin/sh
# Installs what is missing, then builds and runs every test suite.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh native
cmake --preset default
cmake --build --preset default
ctest --preset default
