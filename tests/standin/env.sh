# Sourced by scripts/run.sh and scripts/headless-run.sh (from the repository root).
# `standin_start` starts the local stand-in of the maker's web service and points the
# application's settings at it, each only where the user has not set one:
#   MORVANE_UPDATE_ENDPOINT, MORVANE_WEB_SERVICE_BASE, MORVANE_PREVIEW_WEB_SERVICE_BASE,
#   fontStoreURL (the media service's font store); with the web service's address, also
#   MORVANE_ACCOUNT_TOKEN and MORVANE_OBJECT_STORAGE_HOST (the subtitle-removal stand-in's).
# MORVANE_STANDIN=0 keeps the compiled-in settings. Sets STANDIN_PID when it started one.
STANDIN_PID=""
standin_start() {
  [ "${MORVANE_STANDIN:-1}" = 0 ] && return 0
  if [ -n "${MORVANE_UPDATE_ENDPOINT:-}" ] && [ -n "${MORVANE_WEB_SERVICE_BASE:-}" ] &&
     [ -n "${MORVANE_PREVIEW_WEB_SERVICE_BASE:-}" ] && [ -n "${fontStoreURL:-}" ]; then
    return 0
  fi
  if ! command -v node >/dev/null; then
    echo "node not found: the web service's stand-in is not started" >&2
    return 0
  fi
  local portfile port=""
  portfile=$(mktemp)
  # The stand-in answers the account calls too (compose timelines, subtitle removal) when it
  # stands in for the web service: it accepts the token the application is given.
  local web_standin=0
  if [ -z "${MORVANE_WEB_SERVICE_BASE:-}" ]; then
    web_standin=1
    export MORVANE_ACCOUNT_TOKEN="${MORVANE_ACCOUNT_TOKEN:-standin-account-token}"
    export STANDIN_ACCOUNT_TOKEN="$MORVANE_ACCOUNT_TOKEN"
  fi
  node tests/standin/server.mjs --port-file "$portfile" >/dev/null 2>&1 &
  STANDIN_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$portfile" ] && break
    sleep 0.05
  done
  port=$(cat "$portfile" 2>/dev/null || true)
  rm -f "$portfile"
  if [ -z "$port" ]; then
    echo "the web service's stand-in did not start" >&2
    kill "$STANDIN_PID" 2>/dev/null || true
    STANDIN_PID=""
    return 0
  fi
  # The pages may reach http://localhost:* (their security policy); native clients use 127.0.0.1.
  # The template's braces must not meet the shell's ${...:-...}, which ends at the first "}".
  local endpoint="http://127.0.0.1:$port/api/update/{{target}}/{{arch}}/{{current_version}}"
  export MORVANE_UPDATE_ENDPOINT="${MORVANE_UPDATE_ENDPOINT:-$endpoint}"
  if [ "$web_standin" = 1 ]; then
    export MORVANE_OBJECT_STORAGE_HOST="${MORVANE_OBJECT_STORAGE_HOST:-http://127.0.0.1:$port}"
  fi
  export MORVANE_WEB_SERVICE_BASE="${MORVANE_WEB_SERVICE_BASE:-http://localhost:$port}"
  export MORVANE_PREVIEW_WEB_SERVICE_BASE="${MORVANE_PREVIEW_WEB_SERVICE_BASE:-http://localhost:$port}"
  export fontStoreURL="${fontStoreURL:-http://127.0.0.1:$port/api}"
  echo "web service stand-in on http://localhost:$port (pid $STANDIN_PID)"
}
