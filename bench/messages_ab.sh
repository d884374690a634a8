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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 tavrin fast_space loadgen >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch

"$build/bench/fast_space" --threads 3 >"$tmp/space.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $tmp/space.out ]] && break; sleep 0.05; done
space_port=$(awk '/^listening/ {print $2}' "$tmp/space.out")

stat() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.1f (%.1f-%.1f)", m, v[1], v[NR] }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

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
  mc=$(median "${chatRps[@]}") mm=$(median "${msgRps[@]}")
  echo "$kind: rps chat $(stat "${chatRps[@]}"), messages $(stat "${msgRps[@]}"), messages/chat $(awk "BEGIN {printf \"%.3f\", $mm / $mc}")"
  # Per-round ratios, which cancel the machine's drift between rounds.
  ratios=()
  for i in "${!chatRps[@]}"; do ratios+=("$(awk "BEGIN {print ${msgRps[$i]} / ${chatRps[$i]}}")"); done
  echo "$kind: per-round messages/chat $(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f (%.3f-%.3f)", m, v[1], v[NR] }')"
  mc=$(median "${chatCpu[@]}") mm=$(median "${msgCpu[@]}")
  echo "$kind: cpu us/answer chat $(stat "${chatCpu[@]}"), messages $(stat "${msgCpu[@]}"), messages/chat $(awk "BEGIN {printf \"%.3f\", $mm / $mc}")"
  ratios=()
  for i in "${!chatCpu[@]}"; do ratios+=("$(awk "BEGIN {print ${msgCpu[$i]} / ${chatCpu[$i]}}")"); done
  echo "$kind: per-round cpu messages/chat $(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f (%.3f-%.3f)", m, v[1], v[NR] }')"
  for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=("${pids[0]}")
done
