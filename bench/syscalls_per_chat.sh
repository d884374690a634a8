#!/usr/bin/env bash
# What a short chat costs the serving threads besides its own work, tavrin
# against nginx relaying the same two Space requests: system calls per chat
# (all, and epoll_wait, epoll_ctl, reads, writes, poll), context switches
# (wake-ups) per chat, CPU per chat of the server, the Space stand-in and the
# load client, and throughput and p50/p99 latency, at each concurrency.
# Rounds take turns (the order rotating); figures are the median and range
# over the rounds. The counts come from `perf stat` on the server's threads
# (the syscall tracepoints), in rounds of their own: counting slows each
# system call a little, so the latency and throughput rounds run without it.
#
#   bench/syscalls_per_chat.sh [ROUNDS [SECONDS [CONCURRENCIES]]]
#
# Defaults: 5 rounds of 3 s at c=64 and 256. TAVRIN_B=<binary> adds a second
# tavrin (say, a build of the tree before a change) to the same rounds.
# Pin it to give every side the same cores: `taskset -c 0-5 bench/...`;
# nginx gets as many workers as tavrin has loops: one per usable processor.
set -euo pipefail

rounds=${1:-5}
secs=${2:-3}
concs=${3:-"64 256"}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
build_bench tavrin fast_space loadgen
command -v perf >/dev/null || { echo "perf is needed (Debian: linux-perf)" >&2; exit 1; }
use_scratch
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fds=$(ulimit -n)
workers=$(nproc)  # the processors this process may use, as tavrin's loops
echo "# $(date -u +%FT%TZ), nproc $workers of $(nproc --all), load average $(cut -d' ' -f1-3 /proc/loadavg)"

short=/r/8/16/0/0
start_fast_space space --threads 3
space_pid=${pids[-1]}
nginx_port=$(free_port)
# shellcheck disable=SC2154 # start_fast_space sets space_port
nginx_workers=$workers start_nginx "  upstream space { server 127.0.0.1:$space_port; keepalive 512; }
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
    location / {
      proxy_pass http://space;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
wait_port "$nginx_port"

declare -A port pid
start_gateway() {  # NAME BINARY
  port[$1]=$(free_port)
  "$2" -port "${port[$1]}" -loop-threads "$workers" -endpoint "http://127.0.0.1:$space_port$short" 2>>"$tmp/$1.log" &
  pid[$1]=$!
  pids+=($!)
  wait_port "${port[$1]}"
  wait_idle "${pid[$1]}"
}
whos=(nginx tavrin)
start_gateway tavrin "$build/src/gateway/tavrin"
if [[ -n ${TAVRIN_B:-} ]]; then
  whos+=(tavrin_b)
  start_gateway tavrin_b "$TAVRIN_B"
fi
serving() {  # the serving threads' process ids, comma-separated
  if [[ $1 == nginx ]]; then pgrep -P "$nginx_pid" | paste -sd,; else echo "${pid[$1]}"; fi
}
args() {
  if [[ $1 == nginx ]]; then echo --mode gradio --prefix "$short" --port "$nginx_port"
  else echo --mode openai --port "${port[$1]}"; fi
}
cpu_ticks() {  # PIDS (comma-separated): their CPU time in clock ticks
  local p s=0
  for p in ${1//,/ }; do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$s"
}
events=raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl
events+=,syscalls:sys_enter_recvfrom,syscalls:sys_enter_read,syscalls:sys_enter_sendmsg
events+=,syscalls:sys_enter_writev,syscalls:sys_enter_write,syscalls:sys_enter_poll
events+=,context-switches

# one WHO C ROUND KIND: a loadgen run; KIND counts runs it under perf stat.
one() {
  local who=$1 c=$2 r=$3 kind=$4 out=$tmp/$1_c$2_r$3_$4 ps before sb
  ps=$(serving "$who")
  before=$(cpu_ticks "$ps") sb=$(cpu_ticks "$space_pid")
  local how
  read -r -a how <<<"$(args "$who")"
  local lg=("$build/bench/loadgen" "${how[@]}" --conc "$c" --threads 4 --duration "$secs"
    --requests 100000000 --warmup 2000)
  if [[ $kind == counts ]]; then
    perf stat -x, -e "$events" -p "$ps" -o "$out.perf" -- /usr/bin/time -f "%U %S" -o "$out.lg" \
      "${lg[@]}" >"$out.txt" 2>/dev/null
  else
    /usr/bin/time -f "%U %S" -o "$out.lg" "${lg[@]}" >"$out.txt"
  fi
  local ok
  ok=$(awk -F= '$1 == "ok" {print $2}' "$out.txt")
  {
    echo "server_us=$(calc "($(cpu_ticks "$ps") - $before) * 1e6 / $(getconf CLK_TCK) / $ok" 1)"
    echo "space_us=$(calc "($(cpu_ticks "$space_pid") - $sb) * 1e6 / $(getconf CLK_TCK) / $ok" 1)"
    echo "client_us=$(awk -v ok="$ok" '{printf "%.1f", ($1 + $2) * 1e6 / ok}' "$out.lg")"
    if [[ $kind == counts ]]; then
      awk -F, -v ok="$ok" '$1 + 0 > 0 { n = $3; sub(/^.*:(sys_enter_)?/, "", n)
        printf "%s=%.2f\n", (n == "sys_enter" ? "syscalls" : n), $1 / ok }' "$out.perf"
    fi
  } >>"$out.txt"
}
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
get() { awk -F= -v k="$2" '$1 == k {print $2}' "$tmp/$1.txt"; }

for r in $(seq 1 "$rounds"); do
  for c in $concs; do
    for kind in timing counts; do
      for i in "${!whos[@]}"; do
        one "${whos[$(((i + r) % ${#whos[@]}))]}" "$c" "$r" "$kind"
      done
    done
  done
done

echo "# median (min-max) over $rounds rounds; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $concs; do
  for k in rps lat_p50_ms lat_p99_ms server_us space_us client_us; do
    line="c=$c $k"
    for who in "${whos[@]}"; do
      vals=()
      for r in $(seq 1 "$rounds"); do vals+=("$(get "${who}_c${c}_r${r}_timing" "$k")"); done
      line+="  $who $(spread 2 "${vals[@]}")"
    done
    for who in "${whos[@]:1}"; do
      ratios=()
      for r in $(seq 1 "$rounds"); do
        ratios+=("$(calc "$(get "${who}_c${c}_r${r}_timing" "$k") / $(get "nginx_c${c}_r${r}_timing" "$k")" 3)")
      done
      line+="  $who/nginx $(spread 2 "${ratios[@]}")"
    done
    echo "$line"
  done
  for k in syscalls epoll_wait epoll_ctl recvfrom read sendmsg writev write poll context-switches; do
    line="c=$c $k/chat"
    for who in "${whos[@]}"; do
      vals=()
      for r in $(seq 1 "$rounds"); do vals+=("$(get "${who}_c${c}_r${r}_counts" "$k" || true)"); done
      vals=("${vals[@]/#/0}")  # a call never made counts 0
      line+="  $who $(spread 2 "${vals[@]}")"
    done
    echo "$line"
  done
done
