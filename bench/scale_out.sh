#!/usr/bin/env bash
# Many held streams on one machine through the scale-out recipe: nginx with
# deploy/nginx-tavrin.conf (its upstream list and port rewritten) in front of
# several tavrin instances, each with a bench/fast_space of its own, and the
# load spread over several loadgen processes, so that no process needs more
# descriptors than the limit allows. Prints how many streams received every
# piece in time and the memory each stream cost in tavrin and in nginx.
#
#   bench/scale_out.sh [STREAMS=20000] [INSTANCES=3] [LOADGENS=4]
#
# RAMP (environment) sets how many streams a second are opened, in all (2000).
#
# Like bench/run.sh it changes no machine-wide setting: it prints the limits
# it finds and refuses a run they cannot hold.
set -euo pipefail

streams=${1:-20000}
instances=${2:-3}
gens=${3:-4}

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
results=$root/bench/results/scale-$(date +%Y%m%d-%H%M%S)
mkdir -p "$results"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tavrin fast_space loadgen >/dev/null
tavrin_bin=$build/src/gateway/tavrin
space_bin=$build/bench/fast_space
loadgen=$build/bench/loadgen
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

note() { echo "# $*" | tee -a "$results/notes.txt" >&2; }

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fds=$(ulimit -n)
map_max=$(cat /proc/sys/vm/max_map_count)
per_instance=$(((streams + instances - 1) / instances))
per_gen=$(((streams + gens - 1) / gens))
note "limits: ulimit -n $fds, vm.max_map_count $map_max"
note "$streams streams: $instances tavrin instances of ~$per_instance, $gens loadgens of ~$per_gen"
# tavrin: two descriptors and two memory maps (a fiber's stack and its guard)
# per stream; loadgen: one descriptor.
if ((2 * per_instance + 200 > fds || per_gen + 200 > fds)); then
  note "too few descriptors per process: use more instances or loadgens"
  exit 1
fi
if ((2 * per_instance + 2000 > map_max)); then
  note "needs vm.max_map_count >= $((2 * per_instance + 2000)) (not changed)"
  exit 1
fi

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
use_scratch

# Every stream is still open when the last one starts: the load ramps up at
# 2,000 streams a second in all and each reply lasts that long and 12 s more.
ramp=${RAMP:-2000}  # streams opened per second, in all
pieces=$((streams / ramp + 12))
reply=/r/$pieces/16/1000/0

tavrin_pids=()
servers=""
for i in $(seq 1 "$instances"); do
  "$space_bin" --threads 2 >"$tmp/space$i.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $tmp/space$i.out ]] && break; sleep 0.05; done
  sp=$(awk '/^listening/ {print $2}' "$tmp/space$i.out")
  port=$(free_port)
  prlimit --nofile="$fds" -- "$tavrin_bin" -port "$port" \
    -endpoint "http://127.0.0.1:$sp$reply" \
    2>>"$results/tavrin$i.log" &
  pids+=($!)
  tavrin_pids+=($!)
  wait_port "$port"
  servers+="    server 127.0.0.1:$port max_fails=1 fail_timeout=10s;\n"
done

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
# The recipe with our instances in its upstream block and our port. The
# listen backlog is raised from nginx's 511 to the kernel's limit: the load
# opens thousands of connections a second, which would otherwise overflow it
# and wait out SYN retransmits (1 s, 3 s, ...).
sed -e '/server 127\.0\.0\.1:808[12] /d' \
  -e "s/least_conn;/least_conn;\n$servers/" \
  -e "s/listen 80;/listen 127.0.0.1:$nginx_port backlog=4096;/" "$root/deploy/nginx-tavrin.conf" \
  >"$tmp/tavrin.conf"
grep -q "listen 127.0.0.1:$nginx_port backlog=4096;" "$tmp/tavrin.conf"
start_nginx "  include $tmp/tavrin.conf;"
wait_port "$nginx_port"
sleep 0.5

rss_sum() {  # RSS in KiB summed over the given processes
  local s=0 p
  for p in "$@"; do s=$((s + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0))); done
  echo "$s"
}
workers() { pgrep -P "$nginx_pid" | tr '\n' ' '; }
# shellcheck disable=SC2046
t0=$(rss_sum "${tavrin_pids[@]}") n0=$(rss_sum $(workers))

gen_pids=()
for g in $(seq 1 "$gens"); do
  "$loadgen" --mode openai --stream --port "$nginx_port" --conc "$per_gen" --per-conn 1 \
    --requests "$per_gen" --threads 2 --ramp $((ramp / gens)) --duration $((pieces + 60)) \
    --timeout $((pieces + 60)) --expect-chunks "$pieces" --max-gap-ms 3000 >"$results/gen$g.txt" &
  gen_pids+=($!)
done
tpeak=0 npeak=0
while kill -0 "${gen_pids[0]}" 2>/dev/null; do
  t=$(rss_sum "${tavrin_pids[@]}")
  # shellcheck disable=SC2046
  n=$(rss_sum $(workers))
  ((t > tpeak)) && tpeak=$t
  ((n > npeak)) && npeak=$n
  sleep 0.5
done
for p in "${gen_pids[@]}"; do wait "$p" || true; done

healthy=0 peak=0
for g in $(seq 1 "$gens"); do
  healthy=$((healthy + $(awk -F= '$1 == "streams_healthy" {print $2}' "$results/gen$g.txt")))
  peak=$((peak + $(awk -F= '$1 == "peak_open" {print $2}' "$results/gen$g.txt")))
done
{
  printf '\nscale-out, %s, nproc=%s: %d streams, %d tavrin instances, %d loadgens\n' \
    "$(date -u +%Y-%m-%dT%H:%MZ)" "$(nproc)" "$streams" "$instances" "$gens"
  printf 'receiving every piece in time: %d (%.2f%%; target >= 99.9%%), open at once (sum of peaks): %d\n' \
    "$healthy" "$(awk "BEGIN {print 100 * $healthy / $streams}")" "$peak"
  printf 'KiB RSS per stream: tavrin %.1f, nginx %.1f\n' \
    "$(awk "BEGIN {print ($tpeak - $t0) / ($peak > 0 ? $peak : 1)}")" \
    "$(awk "BEGIN {print ($npeak - $n0) / ($peak > 0 ? $peak : 1)}")"
} | tee "$results/table.txt"
