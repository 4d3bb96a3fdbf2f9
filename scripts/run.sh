#!/usr/bin/env bash
# Starts the application. Without a display it runs on a virtual one and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -x "$build/Morvane" ]; then
  if [ -z "${DISPLAY:-}" ]; then
    exec scripts/headless-run.sh "$build"
  fi
  # The web service's addresses point at a local stand-in unless set (tests/standin/env.sh).
  . tests/standin/env.sh
  standin_start
  if [ -z "$STANDIN_PID" ]; then exec "$build/Morvane"; fi
  trap 'kill "$STANDIN_PID" 2>/dev/null || true' EXIT
  "$build/Morvane" && exit 0 || exit $?
fi
# Until the desktop application is built, start the media service in its dev mode
# (tools from the search path); it prints its address and serves until stopped.
exec "$build/vellmark" i dev
