#!/bin/sh
# Runs the benchmarks against a built tree: scripts/bench.sh [build folder]
# BENCH_ROUNDS (default 2) sets how many rounds each comparison takes (the best counts);
# SILENCE_BENCH_IMPORT_MINUTES (120), SILENCE_BENCH_CLIPS_MINUTES (30) and
# SILENCE_BENCH_VIDEO_MINUTES (10) the lengths of the generated recordings;
# SILENCE_BENCH_ONLY (import,pcm,clips,media) the sections of the silence benchmark.
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target silence_bench
echo "== silence removal: our service against one run at a time and the bare commands"
"$BUILD/bench/silence_bench" "$BUILD"
