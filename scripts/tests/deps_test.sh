#!/usr/bin/env bash
# Tests of scripts/deps.sh on machines that lack packages, with dpkg-query, apt-get, id,
# node and npm stubbed on PATH: nothing is installed for real. The script runs from a copy
# in a scratch repository (no pages/, so no npm step), with a PATH of the stubs and the few
# system tools it uses, so the machine's own Node.js stays out of sight.
#
#   deps_test.sh <path of scripts/deps.sh>
set -uo pipefail
deps=${1:?usage: deps_test.sh <scripts/deps.sh>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { # what, want, got
  if [ "$2" != "$3" ]; then fail "$1: want [$2], got [$3]"; else echo "ok - $1"; fi
}
expect_has() { # what, needle, haystack
  if [[ $3 != *"$2"* ]]; then fail "$1: [$2] not in [$3]"; else echo "ok - $1"; fi
}

mkdir -p "$work/repo/scripts" "$work/sys"
cp "$deps" "$work/repo/scripts/deps.sh"
for t in bash env dirname awk grep rm mkdir ln touch cat; do
  p=$(command -v "$t") || { echo "SKIP: no $t"; exit 77; }
  ln -s "$p" "$work/sys/$t"
done

# A fresh set of stubs for one case. DPKG_INSTALLED: packages dpkg reports as installed ("ii");
# DPKG_KNOWN: packages it knows but that are not installed ("un"); every other queried
# package is unknown, which makes dpkg-query exit 1 as the real one does.
new_case() {
  bin="$work/bin-$1"
  log="$work/log-$1"
  rm -rf "$bin" "$log" "$work/repo/.tools"
  mkdir -p "$bin" "$log"
  cat >"$bin/dpkg-query" <<STUB
#!$BASH
status=0
shift 2 # -W -f=...
for p in "\$@"; do
  echo "\$p" >>"$log/queried"
  if [[ " \$DPKG_INSTALLED " == *" \$p "* ]]; then echo "\$p ii "
  elif [[ " \${DPKG_KNOWN:-} " == *" \$p "* ]]; then echo "\$p un "
  else echo "dpkg-query: no packages found matching \$p" >&2; status=1
  fi
done
exit \$status
STUB
  cat >"$bin/apt-get" <<STUB
#!$BASH
echo "\$*" >>"$log/apt-get"
[ "\$1" = install ] && [ -n "\${APT_FAIL:-}" ] && { echo "E: Unable to locate package" >&2; exit 100; }
exit 0
STUB
  printf '#!%s\necho 0\n' "$BASH" >"$bin/id"
  chmod +x "$bin"/*
}
# node and npm of the machine (a Node.js new enough for the pages).
add_node() {
  printf '#!%s\nexit 0\n' "$BASH" >"$bin/node"
  printf '#!%s\necho "npm $*" >>"%s/npm"\n' "$BASH" "$log" >"$bin/npm"
  chmod +x "$bin/node" "$bin/npm"
}
run() { PATH="$bin:$work/sys" "$work/repo/scripts/deps.sh" "$@" 2>&1; }
lines() { tr '\n' ' ' | sed 's/ $//'; }

# Every package installed, and a Node.js: nothing to do, nothing said.
new_case all
add_node
DPKG_INSTALLED="" out=$(run --list-missing) # learns the list from what is queried
all=$(lines <"$log/queried")
[ -n "$all" ] || fail "deps.sh queried no packages"
new_case all
add_node
out=$(DPKG_INSTALLED="$all" run)
expect_eq "nothing missing: silent" "" "$out"
expect_eq "nothing missing: no apt-get" "" "$(cat "$log/apt-get" 2>/dev/null)"

# A bare system: dpkg knows none of the packages and there is no Node.js.
new_case bare
out=$(DPKG_INSTALLED="" run --list-missing)
expect_eq "bare: every package is missing, nodejs and npm too" "$all" "$(lines <<<"$out")"
expect_has "the list holds the colour emoji font" " fonts-noto-color-emoji " " $all "
expect_has "the list holds make" " make " " $all "
out=$(DPKG_INSTALLED="" run --dry-run)
status=$?
expect_eq "bare, dry run: succeeds" 0 "$status"
expect_has "bare, dry run: says which packages" "would install $(wc -w <<<"$all") Debian packages: $all" "$out"
expect_has "bare, dry run: says it fetches Node.js" "would install Node.js 22" "$out"
expect_eq "bare, dry run: no apt-get" "" "$(cat "$log/apt-get" 2>/dev/null)"

# Some missing: one unknown to dpkg (dpkg-query exits 1), one known but not installed.
some_installed=$(sed -e 's/\bffmpeg\b//' -e 's/\bxvfb\b//' <<<"$all")
new_case some
add_node
out=$(DPKG_INSTALLED="$some_installed" DPKG_KNOWN="xvfb" run --list-missing)
expect_eq "some missing: exactly those, in the list's order" "ffmpeg xvfb" "$(lines <<<"$out")"
out=$(DPKG_INSTALLED="$some_installed" DPKG_KNOWN="xvfb" run)
status=$?
expect_eq "some missing: succeeds" 0 "$status"
expect_has "some missing: says what it installs" "deps: installing 2 Debian packages: ffmpeg xvfb" "$out"
expect_eq "some missing: apt-get installs exactly those" \
  "update -qq|install -y -qq --no-install-recommends ffmpeg xvfb" "$(paste -sd'|' "$log/apt-get")"

# nodejs and npm not from Debian: a Node.js on PATH is enough.
new_case node
add_node
out=$(DPKG_INSTALLED="$(sed -e 's/\bnodejs\b//' -e 's/\bnpm\b//' <<<"$all")" run --list-missing)
expect_eq "a Node.js of its own: nodejs and npm are not missing" "" "$out"

# Neither Debian's nodejs nor any other Node.js: nodejs and npm are missing.
new_case nonode
out=$(DPKG_INSTALLED="$(sed -e 's/\bnodejs\b//' -e 's/\bnpm\b//' <<<"$all")" run --list-missing)
expect_eq "no Node.js at all: nodejs and npm are missing" "nodejs npm" "$(lines <<<"$out")"

# apt-get fails: the script fails and says so.
new_case aptfail
add_node
out=$(APT_FAIL=1 DPKG_INSTALLED="$some_installed" run)
status=$?
[ "$status" != 0 ] && echo "ok - a failed apt-get fails the script" || fail "a failed apt-get: status 0"
expect_has "a failed apt-get: says what could not be installed" "apt-get could not install: ffmpeg xvfb" "$out"

out=$(PATH="$bin:$work/sys" "$work/repo/scripts/deps.sh" --bogus 2>&1)
status=$?
expect_eq "an unknown option: status 2" 2 "$status"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
