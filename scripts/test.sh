#!/bin/sh
# Installs what is missing, then builds and runs every test suite.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh native

# Configures, builds and tests one preset.
run_preset() {
    cmake --preset "$1"
    cmake --build --preset "$1"
    ctest --preset "$1"
}

run_preset default
