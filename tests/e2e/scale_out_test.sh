#!/usr/bin/env bash
# The scale-out recipe, run for real: the fake Space, two tavrin instances and
# nginx with deploy/nginx-tavrin.conf (its ports rewritten, everything else as
# shipped), all on 127.0.0.1 and as the current user. Checks that chats,
# streamed and whole, come through nginx; that both instances serve some;
# that a streamed chunk passes nginx at once; that restarting one instance
# under load (SIGTERM, drain, start again) loses no answer; and that nginx
# answers through the survivor when one instance is stopped.
#
#   scale_out_test.sh TAVRIN_BIN FAKE_SPACE_BIN NGINX_CONF
#
# Exits 77 (CTest: skipped) when nginx is not installed.
set -euo pipefail

tavrin=$1
space_bin=$2
recipe=$3

nginx=$(command -v nginx || true)
[[ -z "$nginx" && -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
if [[ -z "$nginx" ]]; then
  echo "nginx is not installed (scripts/install-deps.sh installs nginx-light): skipped"
  exit 77
fi

# Every wait gives up after this many tenths of a second, so a broken set-up
# fails the test instead of hanging it.
readonly patience=200

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$tmp"/*.log; do
    [[ -s "$log" ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Settings tavrin reads from its environment; the test chooses them all.
unset HF_TOKEN OPENAI_API_KEY QWEN_API_KEY OPENAI_BASE_URL QWEN_BASE_URL \
  ALL_PROXY all_proxy SOCKS5_PROXY socks5_proxy SOCKS_PROXY socks_proxy

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}

wait_for() {  # wait_for DESCRIPTION COMMAND...
  local what=$1
  shift
  for ((i = 0; i < patience; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "gave up waiting for $what"
}

# --- the fake Space
"$space_bin" --port 0 >"$tmp/space.out" 2>"$tmp/space.log" &
pids+=($!)
wait_for "the fake Space" grep -q '^listening ' "$tmp/space.out"
space="http://127.0.0.1:$(awk '/^listening/ {print $2; exit}' "$tmp/space.out")"

# --- two tavrin instances, told apart by the User-Agent they show the Space
declare -A port pid
for name in a b; do
  port[$name]=$(free_port)
  "$tavrin" -port "${port[$name]}" -endpoint "$space" -ua "tavrin-$name" 2>"$tmp/tavrin-$name.log" &
  pid[$name]=$!
  pids+=($!)
done
for name in a b; do
  wait_for "tavrin $name" curl -sf "http://127.0.0.1:${port[$name]}/healthz"
done

# --- nginx with the recipe
nginx_port=$(free_port)
sed -e "s/server 127\.0\.0\.1:8081 /server 127.0.0.1:${port[a]} /" \
  -e "s/server 127\.0\.0\.1:8082 /server 127.0.0.1:${port[b]} /" \
  -e "s/listen 80;/listen 127.0.0.1:$nginx_port;/" "$recipe" >"$tmp/tavrin.conf"
for want in "127.0.0.1:${port[a]} " "127.0.0.1:${port[b]} " "listen 127.0.0.1:$nginx_port;"; do
  grep -qF "$want" "$tmp/tavrin.conf" || fail "the recipe no longer has the line for $want"
done
mkdir -p "$tmp/nginx"
{
  [[ $(id -u) -eq 0 ]] && echo "user root;"  # workers would drop to nobody
  cat <<EOF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx.log notice;
events { worker_connections 256; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  include $tmp/tavrin.conf;
}
EOF
} >"$tmp/nginx.conf"
"$nginx" -t -q -p "$tmp/nginx" -e "$tmp/nginx.log" -c "$tmp/nginx.conf" || fail "nginx -t"
"$nginx" -p "$tmp/nginx" -e "$tmp/nginx.log" -c "$tmp/nginx.conf" &
pids+=($!)
front="http://127.0.0.1:$nginx_port"
wait_for "nginx" curl -sf "$front/healthz"

chat() {  # chat TEXT STREAM
  curl -sS -N --max-time 30 "$front/v1/chat/completions" -H 'Content-Type: application/json' \
    -d "{\"stream\":$2,\"messages\":[{\"role\":\"user\",\"content\":\"$1\"}]}"
}

# $(...) drops the stream's final blank line, so the last event is matched
# without it.
check_chats() {  # check_chats LABEL COUNT
  local i out
  for ((i = 1; i <= $2; i++)); do
    out=$(chat "$1 streamed $i" true) || fail "$1: streamed chat $i failed"
    # White space at a piece's end goes out with the text that follows it.
    [[ "$out" == *'"delta":{"content":"Echo:"}'* && "$out" == *"\"delta\":{\"content\":\" $1 streamed $i\"}"* &&
      "$out" == *'"finish_reason":"stop"'* && "$out" == *'data: [DONE]' ]] ||
      fail "$1: streamed chat $i: $out"
    out=$(chat "$1 whole $i" false) || fail "$1: whole chat $i failed"
    [[ "$out" == *"\"content\":\"Echo: $1 whole $i\""* && "$out" == *'"object":"chat.completion"'* ]] ||
      fail "$1: whole chat $i: $out"
  done
}

# --- chats through nginx reach both instances
check_chats "both up" 4
counts=$(curl -sf "$space/__requests" | node -e '
  let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    const n = { "tavrin-a": 0, "tavrin-b": 0 };
    for (const r of JSON.parse(s)) if (r.method === "POST") n[r.headers["user-agent"]]++;
    console.log(n["tavrin-a"], n["tavrin-b"]);
  });')
read -r joins_a joins_b <<<"$counts"
((joins_a + joins_b == 8)) || fail "the Space saw $joins_a + $joins_b chats, want 8"
((joins_a > 0 && joins_b > 0)) || fail "one instance served everything: a=$joins_a b=$joins_b"
echo "chats per instance: a=$joins_a b=$joins_b"

# --- a streamed chunk passes nginx at once: the Space sends one piece and
# then stalls, so the chunk arrives only if nginx passes it on before the
# answer has ended.
curl -sf "$space/__script" -d '{"pieces":["first","never"],"stallAfter":1}' >/dev/null
curl -sS -N --max-time 60 "$front/v1/chat/completions" \
  -d '{"stream":true,"messages":[{"role":"user","content":"stall"}]}' >"$tmp/stalled.out" 2>&1 &
stalled=$!
pids+=($stalled)
wait_for "the first chunk through nginx" grep -qF '"delta":{"content":"first"}' "$tmp/stalled.out"
kill "$stalled"
curl -sf -X POST "$space/__reset" >/dev/null  # ends the stalled stream upstream

# --- a restart of one instance under load loses no answer: SIGTERM drains a
# (its listener closes, so nginx sends new requests to b; the chats a holds
# finish), a exits 0 and starts again on its port, while loaders keep
# streaming chats through nginx the whole time. (a is also the one stopped
# below: nginx still counts it failed for fail_timeout, b is not.)
curl -sf "$space/__script" -d '{"pieces":["slow ","answer"],"delayMs":150}' >/dev/null
readonly loaders=8 chats_per_loader=15
load() {  # load ID: chats_per_loader streamed chats in a row, each one checked
  local i out
  for ((i = 1; i <= chats_per_loader; i++)); do
    if out=$(chat "load $1.$i" true) && [[ "$out" == *'answer"}'* &&
      "$out" == *'"finish_reason":"stop"'* && "$out" == *'data: [DONE]' ]]; then
      echo "$1.$i" >>"$tmp/load.ok"
    else
      echo "chat $1.$i: $out" >>"$tmp/load.err"
    fi
  done
}
load_pids=()
for ((w = 1; w <= loaders; w++)); do
  load "$w" &
  load_pids+=($!)
done
sleep 1
kill -TERM "${pid[a]}"
status=0
wait "${pid[a]}" || status=$?
((status == 0)) || fail "tavrin a exited with $status after SIGTERM, want 0"
grep -q 'Drained: every request finished' "$tmp/tavrin-a.log" || fail "tavrin a did not drain"
"$tavrin" -port "${port[a]}" -endpoint "$space" -ua "tavrin-a" 2>>"$tmp/tavrin-a.log" &
pid[a]=$!
pids+=($!)
wait_for "tavrin a again" curl -sf "http://127.0.0.1:${port[a]}/healthz"
for p in "${load_pids[@]}"; do wait "$p"; done
[[ ! -s "$tmp/load.err" ]] || fail "answers lost across the restart: $(head -c 2000 "$tmp/load.err")"
answered=$(wc -l <"$tmp/load.ok")
((answered == loaders * chats_per_loader)) || fail "$answered of $((loaders * chats_per_loader)) chats answered"
echo "restart under load: all $answered streamed chats answered whole"
curl -sf -X POST "$space/__reset" >/dev/null

# --- one instance gone: nginx answers through the other
kill "${pid[a]}"
wait "${pid[a]}" 2>/dev/null || true
check_chats "a killed" 3
echo "ok"
