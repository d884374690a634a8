#!/usr/bin/env bash
# The cost of stored Responses: three tavrin processes against one fast Space
# stand-in, with -responses-store off, embedded (the default) and redis (a
# redis-server this script starts on 127.0.0.1), driven in turn by
# bench/loadgen over ROUNDS rounds (the order rotating) for whole Responses
# answers at c=64. Prints each store's requests per second (median and range)
# and its ratio to off, per round and of the medians, and the CPU time tavrin
# spends per answer (less noisy on a shared machine than the rate), and each
# one's RSS at the end; then the bytes one stored turn costs: in the embedded store as it counts them, and in
# Redis as its used_memory grows per key.
#
#   bench/responses_store_ab.sh            ROUNDS=6, SECONDS_PER_RUN=5
#   BEFORE=PATH bench/responses_store_ab.sh    adds PATH (another tavrin binary) with
#                                              its embedded store, as "before"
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

start_redis

# The Space's reply: 8 pieces of 16 bytes, as in bench/metrics_ab.sh.
reply=/r/8/16/0/0
# start NAME [FLAGS...]: a tavrin on a free port; its port in NAME_port.
# TAVRIN: the binary (this build's unless given).
start() {
  local name=$1 port
  shift
  port=$(free_port)
  "${TAVRIN:-$build/src/gateway/tavrin}" -port "$port" -endpoint "http://127.0.0.1:$space_port$reply" "$@" \
    2>"$tmp/$name.log" &
  pids+=($!)
  wait_port "$port"
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_pid" %s "$!"
}
# Each with its metrics, which the embedded one's byte count is read from:
# the three differ in their store only.
start off -responses-store off -metrics-addr 127.0.0.1:0
start embedded -metrics-addr 127.0.0.1:0
start redis -responses-store "redis://127.0.0.1:$rport/0" -metrics-addr 127.0.0.1:0
names=(off embedded redis)
if [[ -n ${BEFORE:-} ]]; then
  TAVRIN=$BEFORE start before -metrics-addr 127.0.0.1:0
  names+=(before)
fi
sleep 0.2

declare -A rps cpu
for r in $(seq 1 "$rounds"); do
  # Each store takes each place in the order in turn.
  k=$((r % ${#names[@]}))
  order=("${names[@]:$k}" "${names[@]:0:$k}")
  for who in "${order[@]}"; do
    port_var=${who}_port pid_var=${who}_pid
    got=$("$build/bench/loadgen" --mode responses --port "${!port_var}" --conc 64 --threads 4 \
      --warmup 2000 --requests 100000000 --duration "$secs" --pid "${!pid_var}")
    errors=$(awk -F= '$1 == "errors" {print $2}' <<<"$got")
    [[ ${errors:-0} == 0 ]] || echo "round $r $who: $errors errors" >&2
    rps[$who]+="$(awk -F= '$1 == "rps" {print $2}' <<<"$got") "
    cpu[$who]+="$(awk -F= '$1 == "ok" {ok = $2} $1 == "cpu_s" {c = $2} END {print c * 1e6 / ok}' <<<"$got") "
  done
done
read -ra off <<<"${rps[off]}"
mo=$(median "${off[@]}")
echo "whole Responses answers at c=64, $rounds rounds of ${secs}s:"
read -ra offc <<<"${cpu[off]}"
echo "  off: rps $(spread 1 "${off[@]}"), CPU us per answer $(spread 1 "${offc[@]}")"
for who in "${names[@]:1}"; do
  read -ra v <<<"${rps[$who]}"
  ratios=()
  for i in "${!off[@]}"; do ratios+=("$(awk "BEGIN {print ${v[$i]} / ${off[$i]}}")"); done
  echo "  $who: rps $(spread 1 "${v[@]}"), $who/off $(awk "BEGIN {printf \"%.3f\", $(median "${v[@]}") / $mo}")," \
    "per round $(spread 3 "${ratios[@]}")"
  read -ra c <<<"${cpu[$who]}"
  echo "  $who: CPU us per answer $(spread 1 "${c[@]}"), $who/off $(awk "BEGIN {printf \"%.3f\", $(median "${c[@]}") / $(median "${offc[@]}")}")"
done

# What each process holds once the stores are full (the embedded store's
# bound covers its rings and its index).
for who in "${names[@]}"; do
  pid_var=${who}_pid
  echo "  $who: RSS $(awk '$1 == "VmRSS:" {printf "%.1f MiB", $2 / 1024}' "/proc/${!pid_var}/status")"
done

# The bytes of one stored turn ("hi" in, the 128-byte reply out).
mport=$(grep -o 'metrics on 127.0.0.1:[0-9]*' "$tmp/embedded.log" | cut -d: -f2)
metrics=$(curl -s "http://127.0.0.1:$mport/metrics")
bytes=$(awk '$1 == "tavrin_responses_store_bytes" {print $2}' <<<"$metrics")
entries=$(awk '$1 == "tavrin_responses_store_entries" {print $2}' <<<"$metrics")
echo "embedded: $entries responses in $bytes bytes (bound $(awk '$1 == "tavrin_responses_store_bound_bytes" {print $2}' <<<"$metrics")):" \
  "$(awk "BEGIN {printf \"%.0f\", $bytes / $entries}") bytes a turn"
rcli flushall >/dev/null
before=$(rcli info memory | awk -F: '$1 == "used_memory" {print $2+0}')
n=2000
"$build/bench/loadgen" --mode responses --port "$redis_port" --conc 8 --threads 1 --requests "$n" \
  --duration 60 >/dev/null
keys=$(rcli dbsize)
after=$(rcli info memory | awk -F: '$1 == "used_memory" {print $2+0}')
echo "redis: $keys responses in $((after - before)) bytes of used_memory:" \
  "$(awk "BEGIN {printf \"%.0f\", ($after - $before) / $keys}") bytes a turn"
