#!/usr/bin/env bash
# tavrin's benchmark suite: starts a fast Space stand-in (bench/fast_space),
# nginx as a plain reverse proxy and tavrin, all on 127.0.0.1, drives them
# with bench/loadgen and prints one table of tavrin against the baselines
# measured in the same run.
#
#   bench/run.sh            the full suite (about 10 minutes)
#   bench/run.sh --quick    a shorter version (about 2 minutes)
#
# Raw loadgen output goes to bench/results/<time>/. As root the script raises
# the descriptor limit and, where 20,000 streams need it, kernel.pid_max and
# vm.max_map_count (it says so); otherwise it scales the stream counts down.
set -euo pipefail

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: bench/run.sh [--quick]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
results=$root/bench/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$results"

bash "$root/scripts/install-deps.sh"
# RelWithDebInfo is -O2 with NDEBUG, and keeps symbols for perf.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tavrin fast_space loadgen >/dev/null

tavrin_bin=$build/src/gateway/tavrin
space_bin=$build/bench/fast_space
loadgen=$build/bench/loadgen
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
pids=()
tavrin_pid=
tavrin_port=
stop_tavrin() {
  if [[ -n $tavrin_pid ]]; then
    kill "$tavrin_pid" 2>/dev/null || true
    wait "$tavrin_pid" 2>/dev/null || true
  fi
  tavrin_pid=
}
stop_all() {
  stop_tavrin
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  rm -rf "$tmp"
}
trap cleanup EXIT

note() { echo "# $*" | tee -a "$results/notes.txt" >&2; }

# --- Limits -----------------------------------------------------------------
# Every open stream costs tavrin four descriptors (the client's socket, the
# Space's, and the socket pair libcurl makes for each easy handle's private
# multi handle) and one thread; loadgen and fast_space one descriptor each.
want_fds=100000
if (($(id -u) == 0)); then
  ulimit -Hn "$want_fds" 2>/dev/null || true
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fds=$(ulimit -n)
streams_max=20000
if (($(id -u) == 0)); then
  # One thread per stream: 20,000 threads need more process ids than the
  # default 32768 leaves once other processes are counted, and two memory
  # maps each (stack and guard page) on top of the 65530 default map limit.
  if (($(cat /proc/sys/kernel/pid_max) < 65536)); then
    if sysctl -qw kernel.pid_max=65536 2>/dev/null; then
      note "set kernel.pid_max=65536 (running as root)"
    fi
  fi
  if (($(cat /proc/sys/vm/max_map_count) < 262144)); then
    if sysctl -qw vm.max_map_count=262144 2>/dev/null; then
      note "set vm.max_map_count=262144 (running as root)"
    fi
  fi
fi
threads_room=$(($(cat /proc/sys/kernel/pid_max) - $(ls /proc | grep -c '^[0-9]') - 2000))
maps_room=$(($(cat /proc/sys/vm/max_map_count) / 3))
fds_room=$(((fds - 1000) / 4))
for room in $threads_room $maps_room $fds_room; do
  ((room < streams_max)) && streams_max=$room
done
if ((streams_max < 20000)); then
  note "limits allow only $streams_max streams (pid_max, max_map_count or ulimit -n); scaled down"
fi

# --- Processes --------------------------------------------------------------
free_port() {
  local p
  while :; do
    # Below the ephemeral range (32768 up), so no outgoing connection holds it.
    p=$((10000 + RANDOM % 20000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

wait_port() {
  for _ in $(seq 1 100); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

"$space_bin" --threads 3 >"$tmp/space.out" 2>"$tmp/space.err" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $tmp/space.out ]] && break; sleep 0.05; done
space_port=$(awk '/^listening/ {print $2}' "$tmp/space.out")

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
{
  if (($(id -u) == 0)); then echo "user $(id -un);"; fi
  cat <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
worker_rlimit_nofile $fds;
events { worker_connections 65535; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream space {
    server 127.0.0.1:$space_port;
    keepalive 512;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
    location / {
      proxy_pass http://space;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 300s;
    }
  }
}
EOF
} >"$tmp/nginx/nginx.conf"
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/stderr" &
pids+=($!)
wait_port "$nginx_port"

# Starts a fresh tavrin whose Space endpoint asks fast_space for reply $1.
start_tavrin() {
  stop_tavrin
  tavrin_port=$(free_port)
  "$tavrin_bin" -port "$tavrin_port" -endpoint "http://127.0.0.1:$space_port$1" \
    2>>"$results/tavrin.log" &
  tavrin_pid=$!
  wait_port "$tavrin_port"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# run NAME ARGS...: one loadgen run, its output kept as NAME.txt.
run() {
  local name=$1
  shift
  "$loadgen" "$@" --raw "$results/$name.lat" >"$results/$name.txt"
  echo "  $name: $(tr '\n' ' ' <"$results/$name.txt" | cut -c1-160)" >&2
}
get() { awk -F= -v k="$2" '$1 == k {print $2}' "$results/$1.txt"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

if ((quick)); then
  lat1_n=1000 lat1_s=4 sat_s=3 stream_n=16 long_n=2 cpu_mib=16
  stream_counts=(1000)
  ((streams_max > 1000)) && stream_counts+=($((streams_max < 5000 ? streams_max : 5000)))
else
  lat1_n=5000 lat1_s=15 sat_s=8 stream_n=64 long_n=8 cpu_mib=64
  stream_counts=(1000)
  ((streams_max > 1000)) && stream_counts+=($((streams_max < 10000 ? streams_max : 10000)))
  ((streams_max > 10000)) && stream_counts+=("$streams_max")
fi

# --- (a), (b): a non-streamed answer of 8 small pieces ------------------------
short=/r/8/16/0/0
start_tavrin "$short"
idle_rss=$(rss_kib "$tavrin_pid")
echo "(a) latency, (b) saturation" >&2
for c in 1 64; do
  if ((c == 1)); then lim=(--requests "$lat1_n" --duration "$lat1_s" --warmup 200 --threads 1)
  else lim=(--requests 100000000 --duration "$sat_s" --warmup 2000 --threads 4); fi
  run "a_direct_c$c" --mode gradio --prefix "$short" --port "$space_port" --conc $c "${lim[@]}"
  run "a_nginx_c$c" --mode gradio --prefix "$short" --port "$nginx_port" --conc $c "${lim[@]}"
  run "a_tavrin_c$c" --mode openai --port "$tavrin_port" --conc $c "${lim[@]}" --pid "$tavrin_pid"
done
for who in direct nginx tavrin; do
  case $who in
    direct) args=(--mode gradio --prefix "$short" --port "$space_port") ;;
    nginx) args=(--mode gradio --prefix "$short" --port "$nginx_port") ;;
    tavrin) args=(--mode openai --port "$tavrin_port" --pid "$tavrin_pid") ;;
  esac
  run "b_$who" "${args[@]}" --conc 256 --threads 4 --requests 100000000 --duration "$sat_s" \
    --warmup 2000
done

# --- (c): streamed answers ---------------------------------------------------
echo "(c) streamed answers" >&2
for kind in p64 e2000; do
  if [[ $kind == p64 ]]; then reply=/r/64/16/20/0 n=$stream_n conc=8
  else reply=/r/2000/16/1/0 n=$long_n conc=2; fi
  start_tavrin "$reply"
  lim=(--requests "$n" --duration 60 --conc $conc --threads 2 --warmup 1)
  run "c_${kind}_direct" --mode gradio --prefix "$reply" --port "$space_port" "${lim[@]}"
  run "c_${kind}_nginx" --mode gradio --prefix "$reply" --port "$nginx_port" "${lim[@]}"
  run "c_${kind}_tavrin" --mode openai --stream --port "$tavrin_port" "${lim[@]}"
done

# --- (d): many slow streams at once -----------------------------------------
echo "(d) open streams" >&2
ramp=2000
for n in "${stream_counts[@]}"; do
  # Long enough that every stream is still open when the last one starts.
  pieces=$((n / ramp + 12))
  reply=/r/$pieces/16/1000/0
  start_tavrin "$reply"
  sleep 0.5
  run "d_$n" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" --conc "$n" \
    --per-conn 1 --requests "$n" --threads 4 --ramp $ramp --duration 60 --timeout 60 \
    --expect-chunks "$pieces" --max-gap-ms 3000
done

# --- (e): CPU per MiB of event stream --------------------------------------
# Every event of a reply of E pieces (16 bytes each) after S bytes of text is
# a snapshot of S to S + 16 E bytes; E is kept small next to S so that the
# snapshots stay near their nominal size, and R replies make up the volume.
echo "(e) CPU per MiB of Space event stream" >&2
for size in 1024 102400 1048576; do
  events=$((size >= 65536 ? 256 : 32))
  reqs=$(((cpu_mib * 1048576 + events * size - 1) / (events * size)))
  reply=/r/$events/16/0/$size
  start_tavrin "$reply"
  run "e_$size" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" --conc 1 \
    --requests "$reqs" --duration 120 --timeout 120 --space-port "$space_port"
  # Each reply carries its pieces and the "complete" event.
  echo "$((reqs * (events + 1)))" >"$results/e_$size.events"
done

stop_all

# --- The table --------------------------------------------------------------
{
  printf '\ntavrin benchmarks, %s, nproc=%s%s\n' "$(date -u +%Y-%m-%dT%H:%MZ)" "$(nproc)" \
    "$( ((quick)) && echo ', --quick')"
  printf '%-44s %12s %12s %12s %9s %s\n' metric direct nginx tavrin ratio "target"
  row() { printf '%-44s %12s %12s %12s %9s %s\n' "$@"; }
  for c in 1 64; do
    for q in p50 p99; do
      d=$(get a_direct_c$c lat_${q}_ms) x=$(get a_nginx_c$c lat_${q}_ms) t=$(get a_tavrin_c$c lat_${q}_ms)
      na=$(calc "$x - $d" 4) ta=$(calc "$t - $d" 4)
      ratio=$(calc "($t - $d) / ($x - $d)")
      target=""
      [[ $q == p50 ]] && target="<= 1.2 (tavrin added / nginx added)"
      row "(a) c=$c latency $q ms (added)" "$d" "$x (+$na)" "$t (+$ta)" "$ratio" "$target"
    done
  done
  d=$(get b_direct rps) x=$(get b_nginx rps) t=$(get b_tavrin rps)
  row "(b) requests/s at saturation (c=256)" "$d" "$x" "$t" "$(calc "$t / $x")" "tavrin / nginx"
  for kind in p64 e2000; do
    label=$([[ $kind == p64 ]] && echo "64 pieces 20 ms apart" || echo "2,000 events")
    for m in ttfc_p50 chunk_p50 chunk_p99; do
      d=$(get c_${kind}_direct ${m}_ms) x=$(get c_${kind}_nginx ${m}_ms) t=$(get c_${kind}_tavrin ${m}_ms)
      row "(c) $label: $m ms (added)" "$d" "$x (+$(calc "$x - $d" 3))" \
        "$t (+$(calc "$t - $d" 3))" "$(calc "($t - $d) / ($x - $d)")" "tavrin added / nginx added"
    done
  done
  row "(d) tavrin idle RSS MiB" "" "" "$(calc "$idle_rss / 1024" 1)" "" "<= 16 MiB"
  for n in "${stream_counts[@]}"; do
    peak=$(get d_$n peak_open) healthy=$(get d_$n streams_healthy)
    before=$(get d_$n rss_before_kib) at=$(get d_$n rss_at_peak_kib)
    share=$(calc "100 * $healthy / $n" 2)
    per=$(calc "($at - $before) / ($peak > 0 ? $peak : 1)" 1)
    row "(d) $n streams: receiving % / peak open" "" "" "$share% / $peak" "" \
      "$( ((n >= 20000)) && echo '>= 99.9%')"
    row "(d) $n streams: KiB RSS per open stream" "" "" "$per" "" "<= 64 KiB"
  done
  base=
  for size in 1048576 102400 1024; do
    cpu=$(get e_$size cpu_s) bytes=$(get e_$size space_bytes) ev=$(cat "$results/e_$size.events")
    permib=$(calc "1000 * $cpu / ($bytes / 1048576)" 2)
    [[ -z $base ]] && base=$permib
    mean=$(calc "$bytes / $ev / 1024" 1)
    row "(e) ${mean} KiB snapshots: CPU ms/MiB, us/event" "" "" \
      "$permib, $(calc "1e6 * $cpu / $ev" 1)" "$(calc "$permib / $base")" \
      "per-byte cost vs 1 MiB snapshots ~ 1"
  done
} | tee "$results/table.txt"
echo "raw results: $results" >&2
