# Shell helpers the benchmark scripts share; sourced, not run.

# Configures $build ($root's benchmark build, RelWithDebInfo) and builds the
# given targets in it.
build_bench() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j3 "$@" >/dev/null
}

# A TCP port nothing listens on, below the ephemeral range (32768 up) so that
# no outgoing connection holds it.
free_port() {
  local p
  while :; do
    p=$((10000 + RANDOM % 20000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

# Waits up to 5 s until something listens on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 100); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Waits up to 5 s until process $1 has used no CPU for 100 ms: tavrin reads
# its tokenizer on a thread of its own at start (0.2 s of CPU), which a
# measurement begun at once would count as the requests'.
wait_idle() {
  local ticks last=-1
  for _ in $(seq 1 50); do
    ticks=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null) || return 0
    ((ticks == last)) && return 0
    last=$ticks
    sleep 0.1
  done
}

# A scratch folder ($tmp) and the processes started into pids, all stopped
# and removed when the script exits.
use_scratch() {
  tmp=$(mktemp -d)
  pids=()
  trap stop_scratch EXIT
}
stop_scratch() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

# start_fast_space NAME [FLAGS...]: a fast Space stand-in of $build, its
# output in $tmp/NAME.out; its port in NAME_port.
start_fast_space() {
  local name=$1
  shift
  "$build/bench/fast_space" "$@" >"$tmp/$name.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s $tmp/$name.out ]] && break; sleep 0.05; done
  printf -v "${name}_port" %s "$(awk '/^listening/ {print $2}' "$tmp/$name.out")"
}

# start_redis: a redis-server on a free loopback port that keeps nothing on
# disk; its port in rport, and rcli ARGS... to ask it.
start_redis() {
  rport=$(free_port)
  redis-server --bind 127.0.0.1 --port "$rport" --save "" --appendonly no --daemonize no \
    --logfile "" >"$tmp/redis.log" 2>&1 &
  pids+=($!)
  wait_port "$rport"
}
rcli() { redis-cli -h 127.0.0.1 -p "$rport" "$@"; }

# spread DIGITS VALUES...: the median of the values and their range,
# "median (min-max)", with DIGITS decimals.
spread() {
  local digits=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v d="$digits" '{v[NR] = $1}
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          f = "%." d "f"
          printf f " (" f "-" f ")", m, v[1], v[NR] }'
}
# The median of the values.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare LABEL WHAT A B ARRAY_A ARRAY_B: two figures measured in the same
# rounds: each one's median and range, the ratio B/A of the medians, and the
# ratio per round, which cancels the machine's drift between rounds.
compare() {
  # Names of their own, so that the caller's arrays can be called anything.
  local _cmp_label=$1 _cmp_what=$2 _cmp_a=$3 _cmp_b=$4 _cmp_i _cmp_ratios=()
  local -n _cmp_xs=$5 _cmp_ys=$6
  echo "$_cmp_label: $_cmp_what $_cmp_a $(spread 1 "${_cmp_xs[@]}"), $_cmp_b $(spread 1 "${_cmp_ys[@]}"), $_cmp_b/$_cmp_a $(awk "BEGIN {printf \"%.3f\", $(median "${_cmp_ys[@]}") / $(median "${_cmp_xs[@]}")}")"
  for _cmp_i in "${!_cmp_xs[@]}"; do
    _cmp_ratios+=("$(awk "BEGIN {print ${_cmp_ys[$_cmp_i]} / ${_cmp_xs[$_cmp_i]}}")")
  done
  echo "$_cmp_label: per-round $_cmp_what $_cmp_b/$_cmp_a $(spread 3 "${_cmp_ratios[@]}")"
}

# Starts nginx in $tmp/nginx with http_body (text) inside its http block, in
# the foreground of a background job; sets nginx_pid and adds it to pids.
# Its descriptor limit is the script's ($fds); its workers $nginx_workers
# (default auto: one per processor online, whatever the affinity).
start_nginx() {
  local http_body=$1
  mkdir -p "$tmp/nginx"
  {
    if (($(id -u) == 0)); then echo "user $(id -un);"; fi
    cat <<CONF
worker_processes ${nginx_workers:-auto};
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
$http_body
}
CONF
  } >"$tmp/nginx/nginx.conf"
  "${nginx_bin:-nginx}" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/stderr" &
  nginx_pid=$!
  pids+=($!)
}
