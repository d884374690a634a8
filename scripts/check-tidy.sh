#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on the sources under src/ and the
# headers they include, in parallel; any finding fails the run.
# Usage: check-tidy.sh BUILD_DIR (a configured build: compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-tidy.sh BUILD_DIR}

# The project's headers are reached through the build's include roots,
# BUILD_DIR/include/<folder>/<folder>/ (see tavrin_headers in CMakeLists.txt).
folders=$(cd src && ls -d -- */ | tr -d / | paste -sd '|')
header_filter="/include/($folders)/($folders)/"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
find src -name '*.cpp' | sort |
  xargs -r -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
    --header-filter="$header_filter" --extra-arg=-Wno-unknown-warning-option >"$out" 2>&1 ||
  status=$?
if ((status)); then
  # Headers are named by their place in src/, not by the include root's link.
  grep -v 'warnings\? generated\.$' "$out" | sed -E "s#[^ ]*/include/($folders)/#src/#" >&2
  echo "check-tidy: clang-tidy found problems" >&2
  exit 1
fi
echo "check-tidy: ok"
