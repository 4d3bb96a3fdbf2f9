#!/bin/sh
# Runs the benchmarks against a built tree: scripts/bench.sh [build folder]
# BENCH_ROUNDS (default 2) sets how many rounds each comparison takes (the best counts);
# SILENCE_BENCH_IMPORT_MINUTES (120), SILENCE_BENCH_CLIPS_MINUTES (30) and
# SILENCE_BENCH_VIDEO_MINUTES (10) the lengths of the generated recordings;
# SILENCE_BENCH_ONLY (import,pcm,clips,media) the sections of the silence benchmark;
# JOIN_BENCH_PATHS (default 360000) how many paths the random join's request names;
# JOIN_BENCH_PIECES (default 12) and JOIN_BENCH_SIZE (default 640x360) the pieces the random join joins.
# SILENCE_PAGE_MINUTES (default 120) the length of the silence page's recording.
# STARTUP_ROUNDS (default 7) how many starts the start-up benchmark makes.
# BENCH_MINUTES (default 10) the length of the whole-file render's source whose rate changes.
# VOP_BENCH_MINUTES (default 2) the length of the 720p sources laid on pictures (bursts, jittering frame times).
# BENCH_SECONDS (default 120) the length of the camera recording of the source check benchmark.
# CAMERA_BENCH_MINUTES (default 10) the length of the camera recording whose last 2.5 s the silence page clips.
# COMPOSE_TABLE_CHAPTERS (default 20) the chapters of the 9,999-item task table.
# TEXT_READ_MIB (default 100) the size of each text file read through the pages, TEXT_READ_ONLY (letters,lines,chinese,nul) which.
set -eu
BUILD=${1:-build}
cmake --build "$BUILD" --target silence_bench join_plan_bench join_bench whole_render_bench source_check_bench video_on_image_bench camera_clip_bench
echo "== random join: reading and planning a request of many paths"
"$BUILD/bench/join_plan_bench" "${JOIN_BENCH_PATHS:-360000}"
echo "== random join: pieces transcoded and joined, of one frame size and of mixed sizes"
"$BUILD/bench/join_bench" "${JOIN_BENCH_PIECES:-12}"
echo "== whole-file render (frame size) of a phone-like source whose rate changes"
"$BUILD/bench/whole_render_bench"
echo "== video on picture: a 720p capture in bursts and a clip whose frame times jitter, over a still and an animated picture"
"$BUILD/bench/video_on_image_bench"
echo "== a delivery's check of a stored record's file, against a clip copied and re-encoded (camera MPEG-TS)"
"$BUILD/bench/source_check_bench"
echo "== a silence-page clip of the last 2.5 s of a 10-minute camera MPEG-TS"
"$BUILD/bench/camera_clip_bench" "$BUILD"
echo "== silence removal: our service against one run at a time and the bare commands"
"$BUILD/bench/silence_bench" "$BUILD"
echo "== silence editor: view model work per frame and per zoom step (Node, no canvas)"
(cd pages && npx vitest bench --run src/lib/tools/silence/)
echo "== compose engine: 30 chapters × 20 videos, combinations up to 9999"
node bench/compose_bench.mjs
echo "== compose workspace: typing in the web view (draws at most once per 100 ms)"
node bench/compose_typing.mjs --app "$BUILD/Morvane"
echo "== compose task table: 9,999 items of 20 chapters written and reopened in the web view (COMPOSE_TABLE_CHAPTERS)"
node bench/compose_table.mjs --app "$BUILD/Morvane"
echo "== tool pages: a batch through the frame-size page against the same jobs sent directly"
node bench/page_batch.mjs --app "$BUILD/Morvane"
echo "== silence page: a long recording imported, drawn while playing, zoomed and scrolled (SILENCE_PAGE_MINUTES, default 120)"
node bench/silence_page.mjs --app "$BUILD/Morvane"
echo "== start-up: program start to the home page drawn, and where the time goes (STARTUP_ROUNDS, default 7)"
node bench/startup.mjs --app "$BUILD/Morvane"
echo "== text files: read_text_file of 100 MiB files of letters, lines, Chinese text and NULs (TEXT_READ_MIB)"
node bench/text_read.mjs --app "$BUILD/Morvane"
