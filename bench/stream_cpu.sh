#!/usr/bin/env bash
# tavrin's CPU per upstream MiB of a streamed answer, against the floor:
# what a client that only receives the same bytes and drops them spends
# (bench/stream_drain, with 16 KiB and 64 KiB reads). Each round runs every
# tavrin binary given (default: this tree's) and the floor in turn, the
# order rotating; every figure is the median with the range over the rounds.
# The answers grow by 16 bytes an event over 64 events after S bytes, for
# S = 16 KiB and 100 KiB, and by 4 bytes an event for the per-event cost
# (net of a one-event answer) at 1 KiB, 100 KiB and 1 MiB.
#
#   bench/stream_cpu.sh [ROUNDS] [TAVRIN_BINARY...]
#
# CPUS (default: all) pins everything to those cores, e.g. CPUS=6-9.
# shellcheck disable=SC2154 # tmp and space_port are set by lib.sh's helpers
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
rounds=${1:-5}
shift || true
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
build_bench tavrin fast_space loadgen stream_drain
bins=("$@")
((${#bins[@]})) || bins=("$build/src/gateway/tavrin")
pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
echo "# cpus: ${CPUS:-all} of $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"

use_scratch
start_fast_space space --threads 1
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
get() { awk -F= -v k="$2" '$1 == k {print $2}' "$1"; }
stat() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f (%.3f-%.3f)", m, v[1], v[NR] }'
}

# tavrin_run BIN PATH REQUESTS OUT: one fresh tavrin, one loadgen run.
tavrin_run() {
  local port pid
  port=$(free_port)
  "${pin[@]}" "$1" -port "$port" -endpoint "http://127.0.0.1:$space_port$2" 2>/dev/null &
  pid=$!
  wait_port "$port"
  wait_idle "$pid"
  "${pin[@]}" "$build/bench/loadgen" --mode openai --stream --port "$port" --pid "$pid" --conc 1 \
    --requests "$3" --duration 120 --timeout 120 --space-port "$space_port" >"$4"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

declare -A fig
declare -a tavrin_out
for ((r = 0; r < rounds; r++)); do
  for size in 16384 102400; do
    path=/r/64/16/0/$size reqs=$((size >= 102400 ? 100 : 400))
    jobs=(floor16 floor64 "${!bins[@]}")
    for ((k = 0; k < ${#jobs[@]}; k++)); do
      j=${jobs[(k + r) % ${#jobs[@]}]}
      out=$tmp/$j.$size.$r
      case $j in
        floor16 | floor64)
          "${pin[@]}" "$build/bench/stream_drain" --port "$space_port" --prefix "$path" \
            --requests "$reqs" --read $((${j#floor} * 1024)) >"$out"
          fig[$j.$size]+=" $(calc "1000 * $(get "$out" cpu_s) / ($(get "$out" bytes) / 1048576)")"
          ;;
        *)
          tavrin_run "${bins[$j]}" "$path" "$reqs" "$out"
          fig[$j.$size]+=" $(calc "1000 * $(get "$out" cpu_s) / ($(get "$out" space_bytes) / 1048576)")"
          tavrin_out[j]=$out
          ;;
      esac
    done
    # Each tavrin over the floor with 64 KiB reads, in this round.
    f=$tmp/floor64.$size.$r
    for j in "${!bins[@]}"; do
      o=${tavrin_out[$j]}
      fig[over$j.$size]+=" $(calc "($(get "$o" cpu_s) / $(get "$o" space_bytes)) / ($(get "$f" cpu_s) / $(get "$f" bytes))")"
    done
  done
  for size in 1024 102400 1048576; do
    reqs=$((size >= 1048576 ? 16 : size >= 102400 ? 200 : 2000))
    for ((k = 0; k < ${#bins[@]}; k++)); do
      j=$(((k + r) % ${#bins[@]}))
      tavrin_run "${bins[$j]}" "/r/64/4/0/$size" "$reqs" "$tmp/ev64"
      tavrin_run "${bins[$j]}" "/r/1/4/0/$size" "$reqs" "$tmp/ev1"
      fig[ev$j.$size]+=" $(calc "1e6 * ($(get "$tmp/ev64" cpu_s) - $(get "$tmp/ev1" cpu_s)) / ($(get "$tmp/ev64" ok) * 63)" 2)"
    done
  done
  echo "# round $((r + 1)) of $rounds done" >&2
done

echo "CPU ms per upstream MiB, streamed, 64 events of +16 B; median (range) of $rounds rounds"
for size in 16384 102400; do
  # shellcheck disable=SC2086
  echo "  $((size / 1024)) KiB snapshots: floor, 16 KiB reads $(stat ${fig[floor16.$size]});" \
    "64 KiB reads $(stat ${fig[floor64.$size]})"
  for j in "${!bins[@]}"; do
    # shellcheck disable=SC2086
    echo "    tavrin ${bins[$j]}: $(stat ${fig[$j.$size]}); over the floor (64 KiB reads)" \
      "$(stat ${fig[over$j.$size]})"
  done
done
echo "CPU us per event, +4 B an event, net of a one-event answer"
for size in 1024 102400 1048576; do
  for j in "${!bins[@]}"; do
    # shellcheck disable=SC2086
    echo "  $((size / 1024)) KiB, tavrin ${bins[$j]}: $(stat ${fig[ev$j.$size]})"
  done
done
