#!/usr/bin/env bash
# What one stored turn costs as a conversation grows: a tavrin with the
# embedded store (and one with Redis, on a redis-server this script starts
# on 127.0.0.1) in front of the fast Space stand-in, one conversation of
# TURNS turns continued by previous_response_id ("turn N" in, the 128-byte
# reply out). Prints the bytes each turn added to the embedded store (as it
# counts them) and to Redis (MEMORY USAGE of the turn's key) at turns 1, 10
# and 50, and over all turns.
#
#   bench/stored_turn_bytes.sh            TURNS=50
#
# Everything listens on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
turns=${TURNS:-50}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch
build_bench tavrin fast_space

start_fast_space space --threads 1
start_redis

start() {
  local name=$1 port
  shift
  port=$(free_port)
  "$build/src/gateway/tavrin" -port "$port" -endpoint "http://127.0.0.1:$space_port/r/8/16/0/0" \
    "$@" 2>"$tmp/$name.log" &
  pids+=($!)
  wait_port "$port"
  printf -v "${name}_port" %s "$port"
}
start embedded -metrics-addr 127.0.0.1:0
start redis -responses-store "redis://127.0.0.1:$rport/0"
sleep 0.2
mport=$(grep -o 'metrics on 127.0.0.1:[0-9]*' "$tmp/embedded.log" | cut -d: -f2)
stored() { curl -s "http://127.0.0.1:$mport/metrics" | awk '$1 == "tavrin_responses_store_bytes" {print $2}'; }

# turn PORT PREVIOUS N: answers turn N continuing PREVIOUS; prints its id.
turn() {
  local body
  if [[ -z $2 ]]; then
    body="{\"model\":\"qwen\",\"input\":\"turn $3\"}"
  else
    body="{\"model\":\"qwen\",\"previous_response_id\":\"$2\",\"input\":\"turn $3\"}"
  fi
  curl -sf "http://127.0.0.1:$1/v1/responses" -H 'Content-Type: application/json' -d "$body" |
    grep -o '"id":"resp_[0-9a-f]*"' | head -1 | cut -d'"' -f4
}

declare -a mem red
prev="" before=$(stored)
for n in $(seq 1 "$turns"); do
  prev=$(turn "$embedded_port" "$prev" "$n")
  now=$(stored)
  mem[n]=$(awk "BEGIN {print $now - $before}")
  before=$now
done
prev=""
for n in $(seq 1 "$turns"); do
  prev=$(turn "$redis_port" "$prev" "$n")
  red[n]=$(rcli memory usage "tavrin:response:$prev" samples 0)
done
total() { local s=0 v; for v in "$@"; do s=$((s + ${v%.*})); done; echo "$s"; }
echo "bytes one stored turn costs, in a conversation of $turns turns:"
for n in 1 10 50; do
  ((n <= turns)) || continue
  echo "  turn $n: embedded ${mem[n]}, redis ${red[n]}"
done
echo "  all $turns turns: embedded $(total "${mem[@]}"), redis $(total "${red[@]}")"
