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
