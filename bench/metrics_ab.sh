#!/usr/bin/env bash
# The cost of -metrics-addr: two tavrin processes against one fast Space
# stand-in, one without metrics and one with them (scraped once a second, as a
# Prometheus would), driven in turn by bench/loadgen over ROUNDS rounds (the
# order alternating) for whole answers at c=64 and streamed answers at c=8.
# Prints each figure's median and range and the ratio on/off of the medians.
#
#   bench/metrics_ab.sh            ROUNDS=6, SECONDS_PER_RUN=5
#
# Everything listens on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
rounds=${ROUNDS:-6}
secs=${SECONDS_PER_RUN:-5}

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch
build_bench tavrin fast_space loadgen

start_fast_space space --threads 3

# start NAME REPLY [FLAGS...]: a tavrin on a free port; its port in NAME_port.
start() {
  local name=$1 reply=$2 port
  shift 2
  port=$(free_port)
  "$build/src/gateway/tavrin" -port "$port" -endpoint "http://127.0.0.1:$space_port$reply" "$@" \
    2>"$tmp/$name.log" &
  pids+=($!)
  wait_port "$port"
  printf -v "${name}_port" %s "$port"
}

for kind in whole stream; do
  if [[ $kind == whole ]]; then reply=/r/8/16/0/0 args=(--conc 64 --threads 4 --warmup 2000)
  else reply=/r/64/16/1/0 args=(--stream --conc 8 --threads 2 --warmup 8); fi
  start off "$reply"
  start on "$reply" -metrics-addr 127.0.0.1:0
  sleep 0.2
  mport=$(grep -o 'metrics on 127.0.0.1:[0-9]*' "$tmp/on.log" | cut -d: -f2)
  # A scraper, once a second, as Prometheus would.
  (while :; do curl -s -o /dev/null "http://127.0.0.1:$mport/metrics"; sleep 1; done) &
  pids+=($!)
  off=() on=()
  for r in $(seq 1 "$rounds"); do
    order=(off on)
    ((r % 2)) || order=(on off)
    for who in "${order[@]}"; do
      port_var=${who}_port
      rps=$("$build/bench/loadgen" --mode openai --port "${!port_var}" "${args[@]}" \
        --requests 100000000 --duration "$secs" | awk -F= '$1 == "rps" {print $2}')
      if [[ $who == off ]]; then off+=("$rps"); else on+=("$rps"); fi
    done
  done
  compare "$kind" rps off on off on
  for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=("${pids[0]}")
done
