#!/usr/bin/env bash
# What a stored response costs an answer, counted rather than timed (so not
# shaken by a busy machine): a tavrin under callgrind with its cache model
# (32 KiB first level, 4 MiB last) in front of the fast Space stand-in, once
# with -responses-store off and once with an embedded store of STORE_MIB
# (8: twice the modelled last level, as the 64 MiB default is to a real
# one). Each is filled with FILL whole Responses answers uninstrumented,
# warmed with WARM, then counted over COUNT; prints per answer the
# instructions, the first-level and last-level read and write misses, and
# the embedded store's difference to off.
#
#   bench/responses_store_instructions.sh      FILL=25000 WARM=2000 COUNT=5000
#   STREAM=1 bench/responses_store_instructions.sh     the same, streamed
#
# KEEP=DIR keeps the dumps (DIR/off.callgrind*, DIR/embedded.callgrind*) for
# callgrind_annotate.
#
# Everything listens on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
fill=${FILL:-25000}
warm=${WARM:-2000}
count=${COUNT:-5000}
mib=${STORE_MIB:-8}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch
build_bench tavrin fast_space loadgen
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

start_fast_space space --threads 1

stream=() kind=whole
[[ -z ${STREAM:-} ]] || stream=(--stream) kind=streamed
answers() {
  "$build/bench/loadgen" --mode responses "${stream[@]}" --port "$1" --conc 8 --threads 1 \
    --requests "$2" --duration 600 >/dev/null
}

# measure NAME FLAGS...: prints NAME and its counts per answer; its
# "Ir D1mr DLmr D1mw DLmw" per answer in NAME_counts.
measure() {
  local name=$1 port pid out
  shift
  port=$(free_port)
  out=$tmp/$name.callgrind
  valgrind --tool=callgrind --cache-sim=yes --instr-atstart=no --callgrind-out-file="$out" \
    "$build/src/gateway/tavrin" -port "$port" -endpoint "http://127.0.0.1:$space_port/r/8/16/0/0" \
    "$@" 2>"$tmp/$name.log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  answers "$port" "$fill"
  callgrind_control -i on "$pid" >/dev/null 2>&1
  answers "$port" "$warm"
  callgrind_control -z "$pid" >/dev/null 2>&1
  answers "$port" "$count"
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  [[ -z ${KEEP:-} ]] || cp "$out"* "$KEEP/"
  # The events line names the columns, the totals of the dump (the last) hold them.
  local counts
  counts=$(cat "$out"* | awk -v n="$count" '
    /^events:/ { for (i = 2; i <= NF; i++) col[$i] = i - 1 }
    /^(summary|totals):/ { for (i = 2; i <= NF; i++) v[i - 1] = $i }
    END {
      printf "%.0f %.2f %.2f %.2f %.2f", v[col["Ir"]] / n, v[col["D1mr"]] / n, v[col["DLmr"]] / n,
        v[col["D1mw"]] / n, v[col["DLmw"]] / n
    }')
  printf -v "${name}_counts" %s "$counts"
  read -r ir d1r dlr d1w dlw <<<"$counts"
  echo "  $name: $ir instructions, read misses $d1r first level / $dlr last," \
    "write misses $d1w / $dlw"
}

echo "per $kind Responses answer, $count counted after $fill + $warm:"
measure off -responses-store off
measure embedded -responses-store-mib "$mib"
read -ra o <<<"$off_counts"
read -ra e <<<"$embedded_counts"
echo "  embedded - off: $((e[0] - o[0])) instructions," \
  "last-level misses $(awk "BEGIN {printf \"%.2f read, %.2f write\", ${e[2]} - ${o[2]}, ${e[4]} - ${o[4]}}")"
