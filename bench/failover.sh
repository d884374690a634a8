#!/usr/bin/env bash
# The time a failover adds: tavrin in front of a Space that refuses every
# chat (a ZeroGPU quota error event, as a Space on shared GPUs sends) with a
# healthy Space as its fallback, against tavrin in front of the healthy Space
# alone. -space-cooldown 0 makes every chat ask the refusing Space first, so
# each one pays the failover (with a cooldown only the first chat of each
# cooldown would). Both are driven in turn by bench/loadgen at concurrency 1
# over ROUNDS rounds, the order alternating; prints the p50 latency of each,
# the added time (failover - direct) and the ratio per round, median and
# range.
#
#   bench/failover.sh            ROUNDS=6, SECONDS_PER_RUN=4
#
# Everything listens on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
rounds=${ROUNDS:-6}
secs=${SECONDS_PER_RUN:-4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 tavrin fast_space loadgen >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch

# space NAME [FLAGS...]: a fast Space stand-in; its port in NAME_port.
space() {
  local name=$1
  shift
  "$build/bench/fast_space" --threads 2 "$@" >"$tmp/$name.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $tmp/$name.out ]] && break; sleep 0.05; done
  printf -v "${name}_port" %s "$(awk '/^listening/ {print $2}' "$tmp/$name.out")"
}
space good
space refusing --refuse-quota

# start NAME ENDPOINT [FLAGS...]: a tavrin on a free port; its port in NAME_port.
start() {
  local name=$1 endpoint=$2 port
  shift 2
  port=$(free_port)
  "$build/src/gateway/tavrin" -port "$port" -endpoint "$endpoint" -loop-threads 2 "$@" \
    2>"$tmp/$name.log" &
  pids+=($!)
  wait_port "$port"
  printf -v "${name}_port" %s "$port"
}
start direct "http://127.0.0.1:$good_port"
start failover "http://127.0.0.1:$refusing_port" -fallback-endpoints "http://127.0.0.1:$good_port" \
  -space-cooldown 0

stat() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f (%.3f-%.3f)", m, v[1], v[NR] }'
}

echo "cores: $(nproc)"
for kind in whole stream; do
  args=(--conc 1 --threads 1 --warmup 50)
  [[ $kind == stream ]] && args+=(--stream)
  direct=() failover=() added=() ratio=()
  for r in $(seq 1 "$rounds"); do
    order=(direct failover)
    ((r % 2)) || order=(failover direct)
    for who in "${order[@]}"; do
      port_var=${who}_port
      out=$("$build/bench/loadgen" --mode openai --port "${!port_var}" "${args[@]}" \
        --requests 100000000 --duration "$secs")
      errors=$(awk -F= '$1 == "errors" {print $2}' <<<"$out")
      [[ $errors == 0 ]] || { echo "$who: $errors errors" >&2; exit 1; }
      p50=$(awk -F= '$1 == "lat_p50_ms" {print $2}' <<<"$out")
      if [[ $who == direct ]]; then direct+=("$p50"); else failover+=("$p50"); fi
    done
    added+=("$(awk "BEGIN {print ${failover[-1]} - ${direct[-1]}}")")
    ratio+=("$(awk "BEGIN {print ${failover[-1]} / ${direct[-1]}}")")
  done
  echo "$kind c=1: p50 ms direct $(stat "${direct[@]}"), failover $(stat "${failover[@]}")"
  echo "$kind c=1: added by the failover, ms per chat, per round $(stat "${added[@]}"); failover/direct $(stat "${ratio[@]}")"
done
