#!/usr/bin/env bash
# Runs Morvane on a virtual display (Xvfb + openbox), saves a screenshot of the screen to
# out/screenshot.png after a few seconds, and keeps running until interrupted.
# Usage: scripts/headless-run.sh [build-folder]   (MORVANE_SHOT_DELAY: seconds before the shot, default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
app="$build/Morvane"
[ -x "$app" ] || { echo "no program at $app: build first" >&2; exit 1; }
delay=${MORVANE_SHOT_DELAY:-8}
mkdir -p out

# A free display number: no lock file and no socket.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }

pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i=${#pids[@]}-1; i>=0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 1 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "Xvfb did not start" >&2; exit 1; }

if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
fi

# The web service's addresses point at a local stand-in unless set (tests/standin/env.sh).
. tests/standin/env.sh
standin_start
if [ -n "$STANDIN_PID" ]; then pids=("$STANDIN_PID" "${pids[@]}"); fi

"$app" &
app_pid=$!
pids+=($app_pid)
echo "Morvane runs on display $DISPLAY (pid $app_pid); screenshot in ${delay}s; Ctrl-C stops it"

sleep "$delay"
if kill -0 "$app_pid" 2>/dev/null; then
  if import -window root out/screenshot.png; then
    echo "screenshot: out/screenshot.png"
  else
    echo "screenshot failed" >&2
  fi
else
  wait "$app_pid" && status=0 || status=$?
  echo "Morvane ended early with status $status" >&2
  exit "$status"
fi

wait "$app_pid" && status=0 || status=$?
exit "$status"
