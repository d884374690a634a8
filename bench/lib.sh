# Shell helpers the benchmark scripts share; sourced, not run.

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

# Starts nginx in $tmp/nginx with http_body (text) inside its http block, in
# the foreground of a background job; sets nginx_pid and adds it to pids.
# Its descriptor limit is the script's ($fds).
start_nginx() {
  local http_body=$1
  mkdir -p "$tmp/nginx"
  {
    if (($(id -u) == 0)); then echo "user $(id -un);"; fi
    cat <<CONF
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
$http_body
}
CONF
  } >"$tmp/nginx/nginx.conf"
  "${nginx_bin:-nginx}" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/stderr" &
  nginx_pid=$!
  pids+=($!)
}
