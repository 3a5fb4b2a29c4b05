#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the benchmarks (the `bench` preset: Release, in build/bench), runs
# them against a private bus with the stand-in service, and writes
# docs/performance.md with its plots docs/performance-time.svg and
# docs/performance-threads.svg.
# Usage: bench.sh [REPETITIONS [MIN_TIME_SECONDS]]   (defaults: 60 and 0.1)
# VIRTUAL_INPUT_BENCH_NOTE, if set, goes into the report as what else ran
# on the machine meanwhile.
set -eu
cd "$(dirname "$0")/.."
repetitions=${1:-60}
min_time=${2:-0.1}

sh scripts/setup.sh native bench
cmake --preset bench
cmake --build --preset bench --target virtual-input-bench

bench=build/bench/bench/virtual-input-bench
results=build/bench/results
mkdir -p "$results"

# Time per call and calls per second: all variants in one process, every
# repetition of every variant in random order, so that noise on the machine
# falls on all of them alike; many short repetitions spread it finer.
"$bench" --benchmark_filter='^(time|threads)/' \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$results/time.json" --benchmark_out_format=json

# Messages and memory are counts, each taken once. GSlice off, so that the
# heap figures are malloc's own.
G_SLICE=always-malloc "$bench" --benchmark_filter='^(messages|memory)/' \
    --benchmark_out="$results/counts.json" --benchmark_out_format=json

# Debian's python3, with the Debian packages above (setup.sh bench).
/usr/bin/python3 bench/report.py "$results/time.json" "$results/counts.json" docs \
    ${VIRTUAL_INPUT_BENCH_NOTE:+--note "$VIRTUAL_INPUT_BENCH_NOTE"}
echo "Wrote docs/performance.md, docs/performance-time.svg and docs/performance-threads.svg"
