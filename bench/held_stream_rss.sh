#!/usr/bin/env bash
# What a held stream costs tavrin in memory, and where it goes: tavrin holds
# N slow streams from bench/fast_space, straight over plain HTTP and through
# a TLS port of nginx (the Space is HTTPS in production), in turn over
# rounds; while they are all open it reads tavrin's /proc/PID/smaps and
# splits the resident memory each stream adds into the fibers' stacks (the
# 512 KiB mappings), the malloc heap (the main heap and the threads'
# arenas) and the rest, and counts the descriptors each stream holds.
#
#   bench/held_stream_rss.sh [STREAMS [ROUNDS]]    (default 9900 streams, 3 rounds)
#
# tavrin holds two descriptors a stream (the client's and the Space's) and
# runs under the script's descriptor limit, which must leave room for that;
# the script never changes machine-wide settings and says so when the
# limits are too low.
set -euo pipefail

n=${1:-9900}
rounds=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
build_bench tavrin fast_space loadgen
use_scratch

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fds=$(ulimit -n)
map_max=$(cat /proc/sys/vm/max_map_count)
if ((fds < 2 * n + 200 || map_max < 2 * n + 2000)); then
  echo "limits too low for $n streams: ulimit -n $fds (want $((2 * n + 200))), vm.max_map_count $map_max" \
    "(want $((2 * n + 2000))); not changed" >&2
  exit 1
fi

start_fast_space space --threads 3
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
nginx_tls_port=$(free_port)
# shellcheck disable=SC2154 # start_fast_space sets space_port
start_nginx "  upstream space { server 127.0.0.1:$space_port; keepalive 512; }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / {
      proxy_pass http://space;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
wait_port "$nginx_tls_port"

# Resident KiB of PID by kind: "stacks heap other" (smaps: a fiber's stack is
# an anonymous 512 KiB mapping; the heap is [heap] and the other anonymous
# mappings malloc's arenas live in; other is what files back).
split_rss() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { kind = ($6 == "" || $6 == "[heap]") ? "anon" : "file"; next }
       /^Size:/ { size = $2 }
       /^Rss:/ { if (kind == "file") o += $2; else if (size == 512) s += $2; else h += $2 }
       END { printf "%d %d %d\n", s, h, o }' "/proc/$1/smaps"
}
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

ramp=2000
pieces=$((n / ramp + 14))
reply=/r/$pieces/16/1000/0
declare -A per
for r in $(seq 1 "$rounds"); do
  for i in 0 1; do
    if (((i + r) % 2)); then how=plain origin=http://127.0.0.1:$space_port
    else how=https origin=https://127.0.0.1:$nginx_tls_port; fi
    port=$(free_port)
    prlimit --nofile="$fds" -- env SSL_CERT_FILE="$tmp/cert.pem" \
      "$build/src/gateway/tavrin" -port "$port" -endpoint "$origin$reply" 2>>"$tmp/tavrin.log" &
    tpid=$!
    wait_port "$port"
    # One whole answer first: what tavrin sets up once is not per stream.
    "$build/bench/loadgen" --mode openai --stream --port "$port" --requests 1 --conc 1 \
      --duration 90 --timeout 90 >/dev/null
    sleep 0.5
    read -r s0 h0 o0 <<<"$(split_rss "$tpid")"
    f0=$(fd_count "$tpid")
    "$build/bench/loadgen" --mode openai --stream --port "$port" --per-conn 1 --requests "$n" \
      --conc "$n" --threads 4 --ramp $ramp --duration 90 --timeout 90 \
      --expect-chunks "$pieces" --max-gap-ms 3000 >"$tmp/lg.txt" &
    lg=$!
    # All open by the end of the ramp; a few seconds on, every stream has
    # parked between two pieces.
    sleep $((n / ramp + 4))
    read -r s1 h1 o1 <<<"$(split_rss "$tpid")"
    f1=$(fd_count "$tpid")
    wait "$lg" || true
    kill "$tpid"
    wait "$tpid" 2>/dev/null || true
    open=$(((f1 - f0) / 2))
    ((open > 0)) || open=1
    healthy=$(awk -F= '$1 == "streams_healthy" {print $2}' "$tmp/lg.txt")
    line=$(awk -v s=$((s1 - s0)) -v h=$((h1 - h0)) -v o=$((o1 - o0)) -v n=$open \
      -v fd=$((f1 - f0)) 'BEGIN { printf "%.1f %.1f %.1f %.1f %.2f", (s + h + o) / n, s / n, h / n, o / n, fd / n }')
    echo "round $r $how: $open open, $healthy healthy; KiB per stream total stacks heap other, fds: $line" >&2
    per[$how]+="$line;"
  done
done

printf '\n%s streams, %s rounds, nproc=%s, median (min-max) per stream\n' "$n" "$rounds" "$(nproc)"
printf '%-8s %18s %18s %18s %18s %18s\n' origin "KiB total" "KiB stacks" "KiB heap" "KiB other" descriptors
for how in plain https; do
  IFS=';' read -r -a lines <<<"${per[$how]}"
  cols=()
  for k in 1 2 3 4 5; do
    vals=()
    for l in "${lines[@]}"; do vals+=("$(echo "$l" | cut -d' ' -f$k)"); done
    cols+=("$(spread $((k == 5 ? 2 : 1)) "${vals[@]}")")
  done
  printf '%-8s %18s %18s %18s %18s %18s\n' "$how" "${cols[@]}"
done
