#!/usr/bin/env bash
# Fails when a library under src/ includes a header of a library above it.
# The layers, lowest first; a folder includes its own headers and those of
# lower layers only (folders of one layer are peers and include neither
# other):
#   0 base
#   1 runtime
#   2 http_server, http_client, socks, store
#   3 api
#   4 toolcall, tokenizer
#   5 upstream
#   6 gateway
# The build enforces the same graph (each library sees only the headers of what
# it links); this check names the rule, so that a new link against it is seen.
# Usage: check-layers.sh [SRC_DIR]
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/../src}" && pwd)

declare -A layer=([base]=0 [runtime]=1 [http_server]=2 [http_client]=2 [socks]=2 [store]=2 [api]=3
                  [toolcall]=4 [tokenizer]=4 [upstream]=5 [gateway]=6)
# Known arrows against the layers, "from->to", each with the reason it stays.
declare -A allowed=()

fail=0
for dir in "$src"/*/; do
  from=$(basename "$dir")
  if [[ -z ${layer[$from]+set} ]]; then
    echo "src/$from: not a known layer; add it to scripts/check-layers.sh" >&2
    fail=1
    continue
  fi
  # Every '#include "folder/..."' in the folder's sources, as file:line:folder.
  while IFS=: read -r file line to; do
    file=src/${file#"$src"/}
    [[ $to == "$from" || -n ${allowed[$from->$to]+set} ]] && continue
    if [[ -z ${layer[$to]+set} ]]; then
      echo "$file:$line: includes \"$to/...\", which is not a layer" >&2
      fail=1
    elif ((layer[$to] >= layer[$from])); then
      echo "$file:$line: $from (layer ${layer[$from]}) includes $to (layer ${layer[$to]})" >&2
      fail=1
    fi
  done < <(grep -rEHno --include='*.cpp' --include='*.hpp' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$dir" |
           sed -E 's/^([^:]+):([0-9]+):.*"([^"/]+)\/$/\1:\2:\3/')
done
if ((fail)); then
  echo "check-layers: an include runs against the layers" >&2
  exit 1
fi
echo "check-layers: ok"
