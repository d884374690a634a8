#!/usr/bin/env bash
# scripts/check-layers.sh on small trees: it passes downward includes and
# fails, naming the line, on an upward include, an include between peers, an
# include of a folder that is no layer and a folder it does not know.
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# tree NAME FILE:INCLUDE...: a src/ tree whose FILE includes INCLUDE.
tree() {
  local root=$tmp/$1; shift
  mkdir -p "$root"
  for spec in "$@"; do
    local file=${spec%%:*} include=${spec#*:}
    mkdir -p "$root/$(dirname "$file")"
    printf '#include "%s"\n' "$include" >>"$root/$file"
  done
  echo "$root"
}

fails=0
expect() {  # expect pass|fail NAME [MESSAGE] -- FILE:INCLUDE...
  local want=$1 name=$2 message=$3; shift 4
  local root out rc=0
  root=$(tree "$name" "$@")
  out=$("$check" "$root" 2>&1) || rc=$?
  if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]] ||
     [[ -n $message && $out != *"$message"* ]]; then
    echo "FAIL $name: want $want${message:+ with \"$message\"}, got rc=$rc:"
    echo "$out"
    fails=1
  fi
}

expect pass downward "" -- \
  platform/text.hpp:string \
  api/json.hpp:platform/error.hpp \
  toolcall/parse.cpp:api/json.hpp \
  upstream/chat.cpp:toolcall/parse.hpp \
  upstream/chat.cpp:socks/dialer.hpp \
  gateway/endpoints.cpp:upstream/chat.hpp \
  gateway/endpoints.cpp:gateway/settings.hpp
expect fail upward "src/platform/log.cpp:2: platform (layer 0) includes api (layer 1)" -- \
  platform/log.cpp:platform/log.hpp \
  platform/log.cpp:api/json.hpp
expect fail peers "src/api/records.cpp:1: api (layer 1) includes socks (layer 1)" -- \
  api/records.cpp:socks/dialer.hpp
expect fail two_up "src/toolcall/sub/deep.hpp:1: toolcall (layer 2) includes gateway" -- \
  toolcall/sub/deep.hpp:gateway/settings.hpp
expect fail no_layer "includes \"tests/...\", which is not a layer" -- \
  api/json.cpp:tests/helper.hpp
expect fail unknown_folder "src/extra: not a known layer" -- \
  extra/thing.cpp:platform/error.hpp

((fails == 0)) && echo "check_layers_test: ok"
exit "$fails"
