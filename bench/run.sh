#!/usr/bin/env bash
# tavrin's benchmark suite: starts a fast Space stand-in (bench/fast_space),
# nginx as a plain reverse proxy and tavrin, all on 127.0.0.1, drives them
# with bench/loadgen and prints one table of tavrin against the baselines
# measured in the same run. Every figure is measured over several rounds in
# which direct, nginx and tavrin take turns (the order rotating), and is
# printed as the median with the range over the rounds.
#
#   bench/run.sh            the full suite (about 20 minutes)
#   bench/run.sh --quick    a shorter version (about 4 minutes)
#
# Raw loadgen output goes to bench/results/<time>/. The script never changes
# machine-wide settings: it prints the descriptor, thread and map limits it
# finds, the settings a larger run would need, and scales the held-stream
# counts to what the limits allow.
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
# Three jobs at most: the machine is shared.
ninja -C "$build" -j3 tavrin fast_space loadgen tokenizer_bench snapshot_bench >/dev/null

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
# The script's own descriptor limit is raised to its hard limit (the
# process's own business); everything else is only read.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fds=$(ulimit -n)
map_max=$(cat /proc/sys/vm/max_map_count)
note "limits: ulimit -n $fds, vm.max_map_count $map_max"

# --- Processes --------------------------------------------------------------
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

"$space_bin" --threads 3 >"$tmp/space.out" 2>"$tmp/space.err" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s $tmp/space.out ]] && break; sleep 0.05; done
space_port=$(awk '/^listening/ {print $2}' "$tmp/space.out")

# nginx also answers over TLS, with a certificate made here for 127.0.0.1:
# the Space is reached over HTTPS in production, and held streams are
# measured that way too.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
# Both ports pass everything on to the Space as it comes.
to_space="    location / {
      proxy_pass http://space;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
      proxy_read_timeout 300s;
    }"
start_nginx "  upstream space {
    server 127.0.0.1:$space_port;
    keepalive 512;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
$to_space
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    keepalive_requests 1000000;
$to_space
  }"
wait_port "$nginx_port"

# Starts a fresh tavrin whose Space endpoint asks fast_space for reply $1,
# with a descriptor limit of its own when $2 is given (set on the child only),
# through the origin $3 when given (default: fast_space itself; tavrin
# trusts the certificate of nginx's TLS port).
start_tavrin() {
  stop_tavrin
  tavrin_port=$(free_port)
  local limit=${2:-$fds} origin=${3:-http://127.0.0.1:$space_port}
  prlimit --nofile="$limit" -- env SSL_CERT_FILE="$tmp/cert.pem" \
    "$tavrin_bin" -port "$tavrin_port" -endpoint "$origin$1" 2>>"$results/tavrin.log" &
  tavrin_pid=$!
  wait_port "$tavrin_port"
  wait_idle "$tavrin_pid"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
nginx_workers() { pgrep -P "$nginx_pid" | tr '\n' ' '; }

# run NAME ARGS...: one loadgen run, its output kept as NAME.txt.
run() {
  local name=$1
  shift
  "$loadgen" "$@" --raw "$results/$name.lat" >"$results/$name.txt"
  echo "  $name: $(tr '\n' ' ' <"$results/$name.txt" | cut -c1-150)" >&2
}
get() { awk -F= -v k="$2" '$1 == k {print $2}' "$results/$1.txt"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
# stat FMT VALUES...: "median (min-max)" of the values.
stat() {
  local fmt=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$fmt" '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf f " (" f "-" f ")", m, v[1], v[NR] }'
}
# The kernel memory a process holds for its threads: a 16 KiB kernel stack
# each (THREAD_SIZE on x86-64) and its page tables (VmPTE).
kernel_kib() { awk '/^Threads:/ {t = $2} /^VmPTE:/ {p = $2} END {print 16 * t + p}' "/proc/$1/status"; }

# held NAME PIDS -- LOADGEN ARGS...: runs loadgen in the background and
# samples, until it ends, the descriptors, RSS and kernel memory (see
# kernel_kib) summed over PIDS; NAME.peak gets the peaks above what was there
# before: "fds rss_kib kernel_kib".
held() {
  local name=$1
  shift
  local watch=()
  while [[ $1 != -- ]]; do watch+=("$1"); shift; done
  shift
  sample() {
    local fd=0 rss=0 k=0 p
    for p in "${watch[@]}"; do
      fd=$((fd + $(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)))
      rss=$((rss + $(rss_kib "$p" 2>/dev/null || echo 0)))
      k=$((k + $(kernel_kib "$p" 2>/dev/null || echo 0)))
    done
    echo "$fd $rss $k"
  }
  local base peak
  base=$(sample)
  echo "$base" >"$results/$name.base"
  "$loadgen" "$@" --raw "$results/$name.lat" >"$results/$name.txt" &
  local lg=$!
  peak="0 0 0"
  while kill -0 "$lg" 2>/dev/null; do
    peak=$(paste -d' ' <(echo "$peak") <(sample) |
      awk '{for (i = 1; i <= 3; i++) printf "%d ", ($i > $(i + 3) ? $i : $(i + 3))}')
    sleep 0.3
  done
  wait "$lg" || true
  paste -d' ' <(echo "$peak") <(echo "$base") |
    awk '{printf "%d %d %d\n", $1 - $4, $2 - $5, $3 - $6}' >"$results/$name.peak"
  echo "  $name: $(tr '\n' ' ' <"$results/$name.txt" | cut -c1-120) peak+ $(cat "$results/$name.peak")" >&2
}

# threads_of PIDS: one line per thread of the processes, "tid cpu_ticks
# context_switches" (voluntary and not: each wake-up of a thread that slept
# is one, and each preemption).
threads_of() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      [[ -r $t/stat ]] || continue
      # The fields after the command's name, whatever it holds: utime and
      # stime are the 12th and 13th.
      echo "${t##*/} $(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}')" \
        "$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null)"
    done
  done
}
# threads_delta BEFORE AFTER CHATS: from two threads_of listings, "wake-ups
# per chat, balance": the context switches per chat of all the threads, and
# the busiest thread's CPU time over the mean of the busy ones (those with at
# least a tenth of the busiest's), 1 when the work is spread evenly.
threads_delta() {
  awk -v chats="$3" 'FNR == NR {t[$1] = $2; c[$1] = $3; next}
    { d = $2 - t[$1]; cpu[$1] = d; cs += $3 - c[$1]; if (d > max) max = d }
    END { n = 0; s = 0; for (k in cpu) if (cpu[k] > 0 && cpu[k] >= max / 10) { n++; s += cpu[k] }
          printf "%.3f %.3f\n", cs / (chats > 0 ? chats : 1), (n > 0 ? max / (s / n) : 0) }' "$1" "$2"
}

if ((quick)); then
  rounds=3 lat1_s=2 sat_s=2 stream_n=16 long_n=2 cpu_mib=16 held_cap=5000
else
  rounds=5 lat1_s=5 sat_s=5 stream_n=64 long_n=8 cpu_mib=64 held_cap=10000
fi

# --- (a), (b): a non-streamed answer of 8 small pieces ------------------------
# Rounds of direct, nginx and tavrin in turn at c=1, 4, 16, 64 and 256 (the
# table shows 1, 64 and 256; the charts all five).
short=/r/8/16/0/0
start_tavrin "$short"
sleep 0.3
idle_rss=$(rss_kib "$tavrin_pid")
who_args() {
  case $1 in
    direct) echo --mode gradio --prefix "$short" --port "$space_port" ;;
    nginx) echo --mode gradio --prefix "$short" --port "$nginx_port" ;;
    tavrin) echo --mode openai --port "$tavrin_port" ;;
  esac
}
whos=(direct nginx tavrin)
concs="1 4 16 64 256"
echo "(a), (b) latency and throughput, $rounds rounds" >&2
for r in $(seq 1 "$rounds"); do
  for c in $concs; do
    if ((c == 1)); then lim=(--requests 100000000 --duration "$lat1_s" --warmup 200 --threads 1)
    else lim=(--requests 100000000 --duration "$sat_s" --warmup 2000 --threads 4); fi
    for i in 0 1 2; do
      who=${whos[$(((i + r) % 3))]}
      # The threads that serve the chats: fast_space's for direct, nginx's
      # workers, tavrin's loops; their wake-ups and balance over the run.
      case $who in
        direct) serving=("${pids[0]}") ;;
        nginx) read -r -a serving <<<"$(nginx_workers)" ;;
        tavrin) serving=("$tavrin_pid") ;;
      esac
      name=ab_${who}_c${c}_r$r
      threads_of "${serving[@]}" >"$tmp/threads.before"
      # shellcheck disable=SC2046
      run "$name" $(who_args "$who") --conc "$c" "${lim[@]}"
      threads_of "${serving[@]}" >"$tmp/threads.after"
      read -r wakeups balance <<<"$(threads_delta "$tmp/threads.before" "$tmp/threads.after" \
        "$(get "$name" ok)")"
      printf 'wakeups_per_chat=%s\nloop_balance=%s\n' "$wakeups" "$balance" >>"$results/$name.txt"
    done
  done
done

# --- (c): streamed answers ---------------------------------------------------
echo "(c) streamed answers" >&2
for kind in p64 e2000; do
  if [[ $kind == p64 ]]; then reply=/r/64/16/20/0 n=$stream_n conc=8
  else reply=/r/2000/16/1/0 n=$long_n conc=2; fi
  start_tavrin "$reply"
  lim=(--requests "$n" --duration 60 --conc $conc --threads 2 --warmup 1)
  for r in $(seq 1 "$rounds"); do
    for i in 0 1 2; do
      who=${whos[$(((i + r) % 3))]}
      case $who in
        direct) run "c_${kind}_direct_r$r" --mode gradio --prefix "$reply" --port "$space_port" "${lim[@]}" ;;
        nginx) run "c_${kind}_nginx_r$r" --mode gradio --prefix "$reply" --port "$nginx_port" "${lim[@]}" ;;
        tavrin) run "c_${kind}_tavrin_r$r" --mode openai --stream --port "$tavrin_port" "${lim[@]}" ;;
      esac
    done
  done
done

# --- (d): many slow streams at once -----------------------------------------
# Descriptors and memory per held stream are measured first with a few
# hundred streams, for tavrin and for nginx; the stream count of the large
# runs then follows from the limits: tavrin runs under a descriptor limit of
# its own (the script's, at most 20,000), and holds two memory maps per stream
# (a connection fiber's stack and its guard page).
echo "(d) open streams" >&2
ramp=2000
hold() {  # hold NAME N WHO [LIMIT [ORIGIN]]
  local name=$1 n=$2 who=$3 pieces reply
  pieces=$((n / ramp + 12))
  reply=/r/$pieces/16/1000/0
  local args=(--per-conn 1 --requests "$n" --conc "$n" --threads 4 --ramp $ramp --duration 90
    --timeout 90 --expect-chunks "$pieces" --max-gap-ms 3000)
  if [[ $who == nginx ]]; then
    # shellcheck disable=SC2046
    held "$name" $(nginx_workers) -- --mode gradio --prefix "$reply" --port "$nginx_port" "${args[@]}"
  else
    start_tavrin "$reply" "${4:-$fds}" "${5:-}"
    # One whole answer first, so that what tavrin sets up once (the
    # tokenizer, pages of code and data touched the first time) is in the
    # base and not counted per stream.
    "$loadgen" --mode openai --stream --port "$tavrin_port" --requests 1 --conc 1 --threads 1 \
      --duration 90 --timeout 90 >/dev/null
    held "$name" "$tavrin_pid" -- --mode openai --stream --port "$tavrin_port" "${args[@]}"
  fi
}
probe_n=500
hold d_probe_tavrin $probe_n tavrin
hold d_probe_nginx $probe_n nginx
hold d_tls_tavrin $probe_n tavrin "$fds" "https://127.0.0.1:$nginx_tls_port"
read -r pfd _ _ <"$results/d_probe_tavrin.peak"
probe_open=$(get d_probe_tavrin peak_open)
fd_per=$(calc "$pfd / ($probe_open > 0 ? $probe_open : 1)" 2)
tavrin_limit=$((fds < 20000 ? fds : 20000))
# What tavrin holds before any stream (standard streams, listener, wake-up
# descriptors), the idle connections its upstream pool may keep besides the
# streams' own (few: each stream's request takes the connection its join
# left; 100 kept in reserve), and a few to spare for the log and a
# connection in passing.
read -r idle_fds _ _ <"$results/d_probe_tavrin.base"
pool_idle=100
fd_room=$(calc "int(($tavrin_limit - $idle_fds - $pool_idle - 16) / ($fd_per > 1 ? $fd_per : 1))" 0)
map_room=$(((map_max - 2000) / 2))  # a fiber's stack and its guard are two maps
held_n=$held_cap
for room in $fd_room $map_room; do ((room < held_n)) && held_n=$room; done
note "held streams: $held_n (cap $held_cap; room by descriptors $fd_room at $fd_per per stream under a limit of $tavrin_limit, by maps $map_room)"
if ((map_room < held_cap)); then
  note "more streams would need vm.max_map_count >= $((2 * held_cap + 2000)) (not changed)"
fi
hold d_many_tavrin "$held_n" tavrin "$tavrin_limit"

# --- (e): CPU per MiB of event stream --------------------------------------
# Every event of a reply of E pieces (16 bytes each) after S bytes of text is
# a snapshot of S to S + 16 E bytes; E is kept small next to S so that the
# snapshots stay near their nominal size, and R replies make up the volume.
echo "(e) CPU per MiB of Space event stream" >&2
for size in 1024 102400 1048576; do
  events=$((size >= 65536 ? 256 : 32))
  reqs=$(((cpu_mib * 1048576 + events * size - 1) / (events * size)))
  # Small snapshots take little CPU per answer: more answers keep the
  # difference below (whole answers less one-event answers) far above the
  # 10 ms granularity of the process's CPU time.
  ((size == 1024)) && reqs=$((reqs * 4))
  reply=/r/$events/16/0/$size
  start_tavrin "$reply"
  run "e_$size" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" --conc 1 \
    --requests "$reqs" --duration 120 --timeout 120 --space-port "$space_port"
  # Each reply carries its pieces and the "complete" event.
  echo "$((reqs * (events + 1)))" >"$results/e_$size.events"
  # The same replies with stream_options.include_usage: tavrin counts the
  # prompt and the answer's tokens once, at the end.
  if ((size != 102400)); then
    run "eu_$size" --mode openai --stream --usage --port "$tavrin_port" --pid "$tavrin_pid" \
      --conc 1 --requests "$reqs" --duration 120 --timeout 120 --space-port "$space_port"
  fi
  if ((size == 1024)); then
    # The same snapshots with one piece per answer: what an answer costs
    # apart from its events (the client's request, the two Space requests,
    # the role, finish and [DONE] chunks). The difference to the whole
    # answers is what their further events cost; both are measured in turn
    # over the rounds, the order alternating.
    for r in $(seq 1 "$rounds"); do
      for i in 0 1; do
        if (((i + r) % 2)); then
          start_tavrin "$reply"
          run "en_${size}_r$r" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" \
            --conc 1 --requests "$reqs" --duration 120 --timeout 120 --space-port "$space_port"
        else
          start_tavrin "/r/1/16/0/$size"
          run "e1_${size}_r$r" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" \
            --conc 1 --requests "$reqs" --duration 120 --timeout 120 --space-port "$space_port"
        fi
      done
    done
    echo "$events" >"$results/e1_$size.more"
  fi
done

# The Space over HTTPS at scale: as many streams as the plain run held,
# opened at half the pace (each is a TLS handshake with nginx).
ramp=1000
hold d_tls_many_tavrin "$held_n" tavrin "$tavrin_limit" "https://127.0.0.1:$nginx_tls_port"
ramp=2000

# --- (e) continued: snapshots that grow a few bytes an event -------------
# An answer of 64 events that grows by 4 bytes each after S bytes of text:
# the CPU per event net of the answer's own cost (the same answer with one
# event, measured in turn), at S = 1 KiB, 100 KiB and 1 MiB; and the CPU
# per MiB streamed at 16 KiB and 100 KiB snapshots (16 bytes an event).
# Then the snapshot reader alone (bench/snapshot_bench): every snapshot read
# whole against read where it is new, in one process.
echo "(e) per event by snapshot size, $rounds rounds" >&2
for r in $(seq 1 "$rounds"); do
  for size in 1024 102400 1048576; do
    reqs=$((size >= 1048576 ? 16 : size >= 102400 ? 200 : 2000))
    for i in 0 1; do
      if (((i + r) % 2)); then what=eg64 path=/r/64/4/0/$size; else what=eg1 path=/r/1/4/0/$size; fi
      start_tavrin "$path"
      run "${what}_${size}_r$r" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" \
        --conc 1 --requests "$reqs" --duration 120 --timeout 120 --space-port "$space_port"
    done
  done
  for size in 16384 102400; do
    start_tavrin "/r/64/16/0/$size"
    run "em_${size}_r$r" --mode openai --stream --port "$tavrin_port" --pid "$tavrin_pid" \
      --conc 1 --requests $((size >= 102400 ? 100 : 400)) --duration 120 --timeout 120 \
      --space-port "$space_port"
  done
done
"$build/bench/snapshot_bench" --benchmark_repetitions="$rounds" \
  --benchmark_report_aggregates_only=true >"$results/e_snapshot_bench.txt" 2>/dev/null

# --- (g): upstream connections under steady load ---------------------------
# A steady c=256 run of short chats through tavrin and through nginx
# (keepalive 512), both making the same join and stream requests, each
# against a Space stand-in of its own, fresh each round, so that the
# sockets each leaves are counted apart: connections opened per 10k chats
# (those left in TIME-WAIT or still open, from either end) and TIME-WAIT
# sockets left at the end.
echo "(g) upstream connections at c=256, $rounds rounds" >&2
main_tmp=$tmp main_nginx_pid=$nginx_pid main_space_port=$space_port
churn_n=$((quick ? 20000 : 50000))
sockets_of() {  # PORT -> "time-wait established"
  echo "$(ss -tanH state time-wait "( sport = :$1 or dport = :$1 )" | wc -l)" \
    "$(ss -tanH state established "( dport = :$1 )" | wc -l)"
}
for r in $(seq 1 "$rounds"); do
  for i in 0 1; do
    who=$([[ $(((i + r) % 2)) == 1 ]] && echo tavrin || echo nginx)
    "$space_bin" --threads 3 >"$tmp/space_g.out" 2>/dev/null &
    g_space=$!
    pids+=("$g_space")
    for _ in $(seq 1 100); do [[ -s $tmp/space_g.out ]] && break; sleep 0.05; done
    g_port=$(awk '/^listening/ {print $2}' "$tmp/space_g.out")
    if [[ $who == tavrin ]]; then
      start_tavrin /r/8/16/0/0 "$fds" "http://127.0.0.1:$g_port"
      run "g_tavrin_r$r" --mode openai --port "$tavrin_port" --conc 256 --threads 4 \
        --warmup 1000 --requests "$churn_n" --duration 120 --timeout 60
      read -r tw est <<<"$(sockets_of "$g_port")"
      stop_tavrin
    else
      tmp=$main_tmp/g_$r
      g_nginx_port=$(free_port)
      start_nginx "  upstream space { server 127.0.0.1:$g_port; keepalive 512; }
  server {
    listen 127.0.0.1:$g_nginx_port;
    keepalive_requests 1000000;
$to_space
  }"
      wait_port "$g_nginx_port"
      run "g_nginx_r$r" --mode gradio --prefix /r/8/16/0/0 --port "$g_nginx_port" --conc 256 \
        --threads 4 --warmup 1000 --requests "$churn_n" --duration 120 --timeout 60
      read -r tw est <<<"$(sockets_of "$g_port")"
      kill "$nginx_pid" 2>/dev/null || true
      wait "$nginx_pid" 2>/dev/null || true
      tmp=$main_tmp nginx_pid=$main_nginx_pid
    fi
    echo "$tw $est" >"$results/g_${who}_r$r.sockets"
    kill "$g_space" 2>/dev/null || true
    wait "$g_space" 2>/dev/null || true
  done
done
space_port=$main_space_port

# --- (f): the usage counts' tokenizer on its own ---------------------------
echo "(f) tokenizer throughput" >&2
"$build/bench/tokenizer_bench" --benchmark_repetitions="$rounds" \
  --benchmark_report_aggregates_only=true >"$results/f_tokenizer.txt" 2>/dev/null

stop_all

# --- The table --------------------------------------------------------------
# per_round FMT EXPR NAMES...: the median and range over the rounds of EXPR,
# an awk expression over $direct, $nginx and $tavrin, each the key NAMES
# gives of that round's run (NAMES: a run prefix and a key).
over_rounds() {
  local fmt=$1 expr=$2 prefix=$3 suffix=$4 key=$5 vals=() r d x t
  for r in $(seq 1 "$rounds"); do
    d=$(get "${prefix}_direct${suffix}_r$r" "$key")
    x=$(get "${prefix}_nginx${suffix}_r$r" "$key")
    t=$(get "${prefix}_tavrin${suffix}_r$r" "$key")
    vals+=("$(awk -v direct="$d" -v nginx="$x" -v tavrin="$t" "BEGIN { printf \"%.6f\", $expr }")")
  done
  stat "$fmt" "${vals[@]}"
}
# sb NAME SIZE COUNTER: a median of snapshot_bench's.
sb() {
  grep "^BM_$1/$2_median" "$results/e_snapshot_bench.txt" | grep -oE "$3=[0-9.]+[munkMG]?" |
    cut -d= -f2 | awk '{ v = $1 + 0; u = substr($1, length($1));
      f = u == "m" ? 1e-3 : u == "u" ? 1e-6 : u == "n" ? 1e-9 : u == "k" ? 1e3 : u == "M" ? 1e6 : u == "G" ? 1e9 : 1
      printf "%.3f", v * f }'
}
{
  printf '\ntavrin benchmarks, %s, nproc=%s%s, %s rounds, median (min-max)\n' \
    "$(date -u +%Y-%m-%dT%H:%MZ)" "$(nproc)" "$( ((quick)) && echo ', --quick')" "$rounds"
  printf '%-40s %19s %19s %19s %19s %s\n' metric direct nginx tavrin ratio target
  row() { printf '%-40s %19s %19s %19s %19s %s\n' "$@"; }
  for c in 1 64 256; do
    p=ab s=_c$c
    row "(a) c=$c p50 latency ms" "$(over_rounds %.3f direct ab "_c$c" lat_p50_ms)" \
      "$(over_rounds %.3f nginx ab "_c$c" lat_p50_ms)" "$(over_rounds %.3f tavrin ab "_c$c" lat_p50_ms)" \
      "$(over_rounds %.2f 'tavrin / nginx' ab "_c$c" lat_p50_ms)" "tavrin p50 / nginx p50"
    if ((c == 1)); then
      row "(a) c=1 added p50 ms (over direct)" "" \
        "$(over_rounds %.3f 'nginx - direct' ab _c1 lat_p50_ms)" \
        "$(over_rounds %.3f 'tavrin - direct' ab _c1 lat_p50_ms)" \
        "$(over_rounds %.2f '(tavrin - direct) / (nginx - direct)' ab _c1 lat_p50_ms)" \
        "<= 1.0 (tavrin added / nginx added)"
    fi
    if ((c > 1)); then
      row "(a) c=$c p99 latency ms" "$(over_rounds %.3f direct ab "_c$c" lat_p99_ms)" \
        "$(over_rounds %.3f nginx ab "_c$c" lat_p99_ms)" \
        "$(over_rounds %.3f tavrin ab "_c$c" lat_p99_ms)" \
        "$(over_rounds %.2f 'tavrin / nginx' ab "_c$c" lat_p99_ms)" "<= 1.0 (tavrin p99 / nginx p99)"
    fi
    if ((c > 1)); then
      row "(a) c=$c wake-ups per chat" "$(over_rounds %.2f direct ab "_c$c" wakeups_per_chat)" \
        "$(over_rounds %.2f nginx ab "_c$c" wakeups_per_chat)" \
        "$(over_rounds %.2f tavrin ab "_c$c" wakeups_per_chat)" \
        "$(over_rounds %.2f 'tavrin / nginx' ab "_c$c" wakeups_per_chat)" \
        "context switches of the serving threads"
      row "(a) c=$c busiest thread / mean" "$(over_rounds %.2f direct ab "_c$c" loop_balance)" \
        "$(over_rounds %.2f nginx ab "_c$c" loop_balance)" \
        "$(over_rounds %.2f tavrin ab "_c$c" loop_balance)" "" "CPU time; 1 = spread evenly"
    fi
    row "(b) c=$c requests/s" "$(over_rounds %.0f direct ab "_c$c" rps)" \
      "$(over_rounds %.0f nginx ab "_c$c" rps)" "$(over_rounds %.0f tavrin ab "_c$c" rps)" \
      "$(over_rounds %.2f 'tavrin / nginx' ab "_c$c" rps)" \
      "$( ((c > 1)) && echo '>= 1.0 (tavrin / nginx)')"
  done
  for kind in p64 e2000; do
    label=$([[ $kind == p64 ]] && echo "64 pieces 20 ms apart" || echo "2,000 events")
    for m in ttfc_p50 chunk_p50 chunk_p99; do
      row "(c) $label: $m ms" "$(over_rounds %.3f direct c_$kind "" ${m}_ms)" \
        "$(over_rounds %.3f nginx c_$kind "" ${m}_ms)" "$(over_rounds %.3f tavrin c_$kind "" ${m}_ms)" \
        "$(over_rounds %.2f '(tavrin - direct) / (nginx - direct + 1e-9)' c_$kind "" ${m}_ms)" \
        "tavrin added / nginx added"
    done
  done
  row "(d) tavrin idle RSS MiB" "" "" "$(calc "$idle_rss / 1024" 1)" "" "<= 16 MiB"
  per_stream() {  # NAME -> "fds rss_kib kernel_kib" per open stream
    local fd rss k open
    read -r fd rss k <"$results/$1.peak"
    open=$(get "$1" peak_open)
    ((open > 0)) || open=1
    echo "$(calc "$fd / $open" 2) $(calc "$rss / $open" 1) $(calc "$k / $open" 1)"
  }
  read -r nfd nrss nk <<<"$(per_stream d_probe_nginx)"
  for name in d_probe_tavrin d_many_tavrin; do
    n=$(get "$name" peak_open) healthy=$(get "$name" streams_healthy) want=$(get "$name" ok)
    asked=$([[ $name == d_probe_tavrin ]] && echo $probe_n || echo "$held_n")
    read -r tfd trss tk <<<"$(per_stream "$name")"
    row "(d) $asked streams: receiving % / peak open" "" "" \
      "$(calc "100 * $healthy / $asked" 2)% / $n" "" "$( ((asked >= 9900)) && echo '>= 99.9%')"
    row "(d) $asked streams: descriptors per stream" "" "$nfd" "$tfd" "" "2 (nginx: $probe_n)"
    row "(d) $asked streams: KiB RSS per stream" "" "$nrss" "$trss" "" "<= 32 KiB (nginx: $probe_n)"
    row "(d) $asked streams: KiB kernel per stream" "" "$nk" "$tk" "" "kernel stacks + page tables"
    : "$want"
  done
  read -r _ trss _ <<<"$(per_stream d_tls_tavrin)"
  row "(d) $probe_n streams over HTTPS: KiB RSS per stream" "" "" "$trss" "" \
    "the Space's TLS (nginx's here)"
  read -r _ trss _ <<<"$(per_stream d_tls_many_tavrin)"
  row "(d) $held_n streams over HTTPS: KiB RSS per stream" "" "" "$trss" "" \
    "<= 32 KiB; receiving $(calc "100 * $(get d_tls_many_tavrin streams_healthy) / $held_n" 2)%"
  row "(d) descriptor limit of the large run" "" "" "$tavrin_limit" "" "set on tavrin only"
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
  # Per event net of the answer's own cost, in each round: (CPU of the whole
  # answers - CPU of the one-piece answers) / the further events; the median
  # and range over the rounds, and beside it what the event's bytes cost at
  # the 1 MiB snapshots' rate.
  more=$(cat "$results/e1_1024.more")
  nets=()
  for r in $(seq 1 "$rounds"); do
    nets+=("$(calc "1e6 * ($(get en_1024_r$r cpu_s) - $(get e1_1024_r$r cpu_s)) / \
      ($(get en_1024_r$r ok) * ($more - 1))" 2)")
  done
  snap=$(calc "$(get e_1024 space_bytes) / $(cat "$results/e_1024.events")" 0)
  row "(e) ~1 KiB snapshots: us/event net of the answer's cost" "" "" "$(stat %.1f "${nets[@]}")" \
    "$(calc "$base * $snap / 1048576 * 1000" 1) us of it bytes" "<= 5 us/event"
  for size in 1048576 1024; do
    plain=$(calc "$(get e_$size cpu_s) / $(get e_$size space_bytes)" 12)
    counted=$(calc "$(get eu_$size cpu_s) / $(get eu_$size space_bytes)" 12)
    row "(e) $((size / 1024)) KiB snapshots + include_usage: CPU ms/MiB" "" "" \
      "$(calc "1000 * 1048576 * $counted" 2)" "$(calc "$counted / $plain")" \
      "counted once at the end: ~ 1 (vs without)"
  done
  # Per event of an answer growing 4 bytes an event, net of the answer's own
  # cost, by snapshot size; the ratio to the 1 KiB figure within each round.
  per_event() {  # SIZE ROUND -> us
    calc "1e6 * ($(get eg64_$1_r$2 cpu_s) - $(get eg1_$1_r$2 cpu_s)) / ($(get eg64_$1_r$2 ok) * 63)" 3
  }
  for size in 1024 102400 1048576; do
    evs=() rel=()
    for r in $(seq 1 "$rounds"); do
      evs+=("$(per_event "$size" "$r")")
      rel+=("$(calc "$(per_event "$size" "$r") / $(per_event 1024 "$r")" 3)")
    done
    row "(e) $((size / 1024)) KiB snapshots +4 B/event: CPU us/event" "" "" "$(stat %.1f "${evs[@]}")" \
      "$(stat %.1f "${rel[@]}")" "$( ((size == 102400)) && echo '<= 6 x the 1 KiB figure')"
  done
  for size in 16384 102400; do
    mibs=()
    for r in $(seq 1 "$rounds"); do
      mibs+=("$(calc "1000 * $(get em_${size}_r$r cpu_s) / ($(get em_${size}_r$r space_bytes) / 1048576)" 3)")
    done
    row "(e) $((size / 1024)) KiB snapshots streamed: CPU ms/MiB" "" "" "$(stat %.3f "${mibs[@]}")" "" \
      "<= 0.25 ms/MiB"
  done
  # snapshot_bench's medians (sb): the reader alone, whole against where new.
  for size in 1024 16384 102400 1048576; do
    row "(e) reader, $((size / 1024)) KiB: us/event whole, where new" "" "" \
      "$(sb ReadWhole $size us_per_event), $(sb ReadWhereNew $size us_per_event)" \
      "$(calc "$(sb ReadWhereNew $size us_per_event) / $(sb ReadWhereNew 1024 us_per_event)" 1)" \
      "where new, vs its 1 KiB figure"
  done
  # Upstream connections of a steady c=256 run, per 10k chats (warm-up
  # included), and the TIME-WAIT sockets left.
  for m in opened timewait; do
    vals_t=() vals_n=()
    for r in $(seq 1 "$rounds"); do
      for who in tavrin nginx; do
        read -r tw est <"$results/g_${who}_r$r.sockets"
        chats=$(($(get "g_${who}_r$r" ok) + 1000))
        v=$([[ $m == opened ]] && calc "($tw + $est) * 10000 / $chats" 1 || echo "$tw")
        if [[ $who == tavrin ]]; then vals_t+=("$v"); else vals_n+=("$v"); fi
      done
    done
    label=$([[ $m == opened ]] && echo "connections opened per 10k chats" || echo "TIME-WAIT left")
    row "(g) c=256, $churn_n chats: $label" "" "$(stat %.0f "${vals_n[@]}")" \
      "$(stat %.0f "${vals_t[@]}")" "" "<= nginx's"
  done
  # tokenizer_bench's medians: MB/s of a 1 MiB mixed text, its per-byte ratio
  # against 64 KiB texts, and the worst case of one 1 MiB piece.
  tok() { grep "^$1_median" "$results/f_tokenizer.txt" | grep -oE "$2=[0-9.]+[kMG]?" | cut -d= -f2; }
  row "(f) tokenizer MB/s, 1 MiB mixed text" "" "" "$(tok BM_CountMixed1MiB bytes_per_second)" "" \
    "count once per answer"
  row "(f) tokenizer per-byte, 1 MiB vs 64 KiB" "" "" "" "$(tok BM_PerByteRatio per_byte_ratio)" "~ 1"
  row "(f) tokenizer MB/s, one 1 MiB piece" "" "" "$(tok BM_CountLongPiece1MiB bytes_per_second)" "" \
    "worst case, O(n log n)"
} | tee "$results/table.txt"

# --- Charts -------------------------------------------------------------------
# Throughput and p99 latency against concurrency for direct, nginx and tavrin
# (medians over the rounds), and CPU per MiB of event stream against
# snapshot size: the snapshot reader alone (whole and where new) and tavrin
# streaming (the (e) runs). PNGs in the results folder; docs/operations.md
# shows a run's copies from docs/bench/.
median_of() {  # PREFIX KEY -> median over the rounds
  local vals=() r
  for r in $(seq 1 "$rounds"); do vals+=("$(get "${1}_r$r" "$2")"); done
  stat %.4f "${vals[@]}" | cut -d' ' -f1
}
for c in $concs; do
  echo "$c $(median_of ab_direct_c$c rps) $(median_of ab_nginx_c$c rps) $(median_of ab_tavrin_c$c rps)" \
    "$(median_of ab_direct_c$c lat_p99_ms) $(median_of ab_nginx_c$c lat_p99_ms)" \
    "$(median_of ab_tavrin_c$c lat_p99_ms)"
done >"$results/chart_concurrency.dat"
for size in 1024 16384 102400 1048576; do
  echo "$((size / 1024)) $(sb ReadWhole $size ms_per_MiB) $(sb ReadWhereNew $size ms_per_MiB)"
done >"$results/chart_snapshot.dat"
for size in 16384 102400; do
  mibs=()
  for r in $(seq 1 "$rounds"); do
    mibs+=("$(calc "1000 * $(get em_${size}_r$r cpu_s) / ($(get em_${size}_r$r space_bytes) / 1048576)" 4)")
  done
  echo "$((size / 1024)) $(stat %.4f "${mibs[@]}" | cut -d' ' -f1)"
done >"$results/chart_streamed.dat"
if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT
set terminal pngcairo size 720,440 noenhanced
set key top left
set logscale x 2
set xlabel "concurrent clients"
set grid
set output "$results/throughput.png"
set title "requests/s, short chats (median of $rounds rounds, nproc=$(nproc))"
plot "$results/chart_concurrency.dat" u 1:2 w lp t "direct", "" u 1:3 w lp t "nginx", "" u 1:4 w lp t "tavrin"
set output "$results/p99.png"
set title "p99 latency ms, short chats (median of $rounds rounds, nproc=$(nproc))"
set logscale y
plot "$results/chart_concurrency.dat" u 1:5 w lp t "direct", "" u 1:6 w lp t "nginx", "" u 1:7 w lp t "tavrin"
set output "$results/cpu_per_mib.png"
set title "CPU ms per MiB of event stream, answer growing a few bytes an event"
set xlabel "snapshot KiB"
set logscale y
plot "$results/chart_snapshot.dat" u 1:2 w lp t "reader: every snapshot whole", "" u 1:3 w lp t "reader: where new", "$results/chart_streamed.dat" u 1:2 w lp t "tavrin streaming (all of it)"
PLOT
  echo "charts: $results/{throughput,p99,cpu_per_mib}.png" >&2
else
  echo "no gnuplot: charts skipped (scripts/install-deps.sh test installs it)" >&2
fi
echo "raw results: $results" >&2
