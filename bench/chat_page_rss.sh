#!/usr/bin/env bash
# What the chat page costs an idle tavrin: the resident memory (VmRSS) of a
# tavrin with -chat-page=false, of one with the page on, and of that one
# again after it served the page and its files (gzipped, as browsers take
# them) three times, over ROUNDS rounds with the order alternating. Prints
# each figure's median and range in KiB and the differences of the medians,
# against the page-less process of the same run.
#
#   bench/chat_page_rss.sh         ROUNDS=5
#
# No Space is called (the endpoint is a closed port on 127.0.0.1); every
# process listens on 127.0.0.1 and is stopped by PID at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
rounds=${ROUNDS:-5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tavrin >/dev/null

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# start FLAGS...: a tavrin on a free port; sets port and pid.
start() {
  port=$(free_port)
  "$build/src/gateway/tavrin" -port "$port" -endpoint http://127.0.0.1:9 -loop-threads 2 "$@" \
    2>"$tmp/tavrin.log" &
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  curl -s -o /dev/null "http://127.0.0.1:$port/healthz"  # one request served, as in use
}

stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

fetch_page() {
  local files
  files=$(curl -s "http://127.0.0.1:$port/chat" | grep -o '/chat/app-[0-9a-f]*\.[a-z]*')
  for _ in 1 2 3; do
    for f in /chat $files; do
      curl -s -o /dev/null -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$f"
    done
  done
}

stat() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%d (%d-%d)", m, v[1], v[NR] }'
}

off=() on=() served=()
for r in $(seq 1 "$rounds"); do
  order=(off on)
  ((r % 2)) || order=(on off)
  for which in "${order[@]}"; do
    if [[ $which == off ]]; then
      start -chat-page=false
      sleep 1
      off+=("$(rss_kib "$pid")")
    else
      start
      sleep 1
      on+=("$(rss_kib "$pid")")
      fetch_page
      sleep 1
      served+=("$(rss_kib "$pid")")
    fi
    stop
  done
done

echo "idle VmRSS, KiB: median (range) over $rounds rounds"
printf '  %-36s %s\n' "-chat-page=false" "$(stat "${off[@]}")"
printf '  %-36s %s\n' "page on" "$(stat "${on[@]}")"
printf '  %-36s %s\n' "page on, after serving it 3 times" "$(stat "${served[@]}")"
m_off=$(median "${off[@]}") m_on=$(median "${on[@]}") m_served=$(median "${served[@]}")
echo "  growth over -chat-page=false: $((m_on - m_off)) KiB idle, $((m_served - m_off)) KiB after serving"
