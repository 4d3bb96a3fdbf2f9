#!/bin/sh
# Runs the benchmarks against a built tree: scripts/bench.sh [build folder]
# SILENCE_BENCH_MINUTES (default 30) sets the length of the generated recording,
# BENCH_ROUNDS (default 2) how many rounds each comparison takes (the best counts).
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target silence_bench
echo "== silence removal: our service against the bare commands"
"$BUILD/bench/silence_bench" "$BUILD" "${SILENCE_BENCH_MINUTES:-30}"
echo "== tool pages: a batch through the frame-size page against the same jobs sent directly"
node bench/page_batch.mjs --app "$BUILD/Morvane"
