#!/usr/bin/env bash
# Starts the application. Without a display it runs on a virtual one and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -x "$build/Morvane" ]; then
  if [ -z "${DISPLAY:-}" ]; then
    exec scripts/headless-run.sh "$build"
  fi
  exec "$build/Morvane"
fi
# Until the desktop application is built, start the media service in its dev mode
# (tools from the search path); it prints its address and serves until stopped.
exec "$build/vellmark" i dev
