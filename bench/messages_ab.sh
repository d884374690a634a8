#!/usr/bin/env bash
# The Messages API against the chat route on the same Space reply: one tavrin
# in front of the fast Space stand-in, driven in turn by bench/loadgen over
# ROUNDS rounds (the order alternating) with POST /v1/chat/completions and
# POST /v1/messages, for whole answers at c=64 and streamed answers at c=8
# (the chat stream with stream_options.include_usage, since a Messages
# stream always carries its usage: both count the same tokens). Prints each
# figure's median and range, the ratio messages/chat of the medians and the
# per-round ratios, for requests per second and for tavrin's CPU time per
# answer (less sensitive to a busy machine than the rate).
#
#   bench/messages_ab.sh            ROUNDS=6, SECONDS_PER_RUN=5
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

for kind in whole stream; do
  if [[ $kind == whole ]]; then reply=/r/8/16/0/0 warm=2000 args=(--conc 64 --threads 4) chat=(--mode openai)
  else reply=/r/64/16/1/0 warm=8 args=(--stream --conc 8 --threads 2) chat=(--mode openai --usage); fi
  args+=(--warmup "$warm")
  port=$(free_port)
  "$build/src/gateway/tavrin" -port "$port" -endpoint "http://127.0.0.1:$space_port$reply" \
    2>"$tmp/tavrin.log" &
  pids+=($!)
  wait_port "$port"
  tavrin_pid=$!
  chatRps=() msgRps=() chatCpu=() msgCpu=()
  for r in $(seq 1 "$rounds"); do
    order=(chat messages)
    ((r % 2)) || order=(messages chat)
    for who in "${order[@]}"; do
      if [[ $who == chat ]]; then mode=("${chat[@]}"); else mode=(--mode anthropic); fi
      out=$("$build/bench/loadgen" "${mode[@]}" --port "$port" "${args[@]}" --pid "$tavrin_pid" \
        --requests 100000000 --duration "$secs")
      rps=$(awk -F= '$1 == "rps" {print $2}' <<<"$out")
      # tavrin's CPU microseconds per answer, the warm-up's answers included.
      cpu=$(awk -F= -v warm="$warm" '$1 == "ok" {n = $2} $1 == "cpu_s" {c = $2}
        END {printf "%.1f", c * 1e6 / (n + warm)}' <<<"$out")
      if [[ $who == chat ]]; then chatRps+=("$rps") chatCpu+=("$cpu"); else msgRps+=("$rps") msgCpu+=("$cpu"); fi
    done
  done
  compare "$kind" rps chat messages chatRps msgRps
  compare "$kind" "cpu us/answer" chat messages chatCpu msgCpu
  for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=("${pids[0]}")
done
