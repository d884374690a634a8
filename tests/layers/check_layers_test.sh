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
  base/text.hpp:string \
  runtime/fiber.hpp:base/log.hpp \
  http_server/server.hpp:runtime/fiber.hpp \
  http_client/pool.hpp:base/error.hpp \
  api/json.hpp:base/error.hpp \
  api/completion_writer.hpp:http_server/handler.hpp \
  tokenizer/usage.hpp:api/records.hpp \
  toolcall/parse.cpp:api/json.hpp \
  upstream/answer_reader.cpp:toolcall/parse.hpp \
  upstream/answer_reader.cpp:socks/dialer.hpp \
  gateway/endpoints.cpp:upstream/chat.hpp \
  gateway/endpoints.cpp:gateway/settings.hpp
expect fail upward "src/base/log.cpp:2: base (layer 0) includes runtime (layer 1)" -- \
  base/log.cpp:base/log.hpp \
  base/log.cpp:runtime/fiber.hpp
expect fail peers "src/http_server/server.cpp:1: http_server (layer 2) includes http_client (layer 2)" -- \
  http_server/server.cpp:http_client/client.hpp
expect fail peers_socks "src/socks/socks5_dialer.cpp:1: socks (layer 2) includes http_client (layer 2)" -- \
  socks/socks5_dialer.cpp:http_client/client.hpp
expect fail two_up "src/toolcall/sub/deep.hpp:1: toolcall (layer 4) includes gateway" -- \
  toolcall/sub/deep.hpp:gateway/settings.hpp
expect fail no_layer "includes \"tests/...\", which is not a layer" -- \
  api/json.cpp:tests/helper.hpp
expect fail unknown_folder "src/extra: not a known layer" -- \
  extra/thing.cpp:base/error.hpp

((fails == 0)) && echo "check_layers_test: ok"
exit "$fails"
