#!/usr/bin/env bash
# The time a streamed answer's text waits in tavrin (answer_delay_bench.cpp):
# this tree against a baseline revision (default main), the baseline built
# from `git archive` in a scratch directory with this tree's bench source.
# The two programs take turns over the rounds (the order alternating); each
# figure is printed as the median with the range over the rounds, and the
# ratio of this tree's median to the baseline's.
#
#   bench/answer_delay.sh [REV] [ROUNDS] [PACE_MS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-main} rounds=${2:-9} pace=${3:-20}
build=${TAVRIN_BENCH_BUILD:-$root/build-bench}
jobs=${JOBS:-3}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$jobs" answer_delay_bench >/dev/null

base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/src"
git -C "$root" archive "$rev" | tar -x -C "$base/src"
cp "$root/bench/answer_delay_bench.cpp" "$base/src/bench/"
if ! grep -q answer_delay_bench "$base/src/bench/CMakeLists.txt"; then
  printf '%s\n' 'add_executable(answer_delay_bench answer_delay_bench.cpp)' \
    'target_link_libraries(answer_delay_bench PRIVATE tavrin_upstream)' \
    >>"$base/src/bench/CMakeLists.txt"
fi
cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVRIN_BUILD_TESTS=OFF >/dev/null
ninja -C "$base/build" -j "$jobs" answer_delay_bench >/dev/null

out=$base/results
for ((r = 0; r < rounds; r++)); do
  order=(this base)
  ((r % 2)) && order=(base this)
  for who in "${order[@]}"; do
    bin=$build/bench/answer_delay_bench
    [[ $who == base ]] && bin=$base/build/bench/answer_delay_bench
    # The median of three runs is one round's figure.
    "$bin" --pace-ms "$pace" --repeat 3 | sed "s/^/who=$who round=$r /" >>"$out"
  done
done

echo "content byte delay, Space piece to client writer (pace ${pace} ms per piece); this tree vs $rev"
awk '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    key = f["who"] SUBSEP f["shape"] SUBSEP f["round"]
    n = ++cnt[key]; p50[key, n] = f["p50_us"]; p99[key, n] = f["p99_us"]
    rounds[f["round"]] = 1; shapes[f["shape"]] = 1
  }
  END {
    for (s in shapes) for (m = 1; m <= 2; m++) {
      name = m == 1 ? "p50" : "p99"
      for (w = 1; w <= 2; w++) {
        who = w == 1 ? "this" : "base"; k = 0
        for (r in rounds) {
          key = who SUBSEP s SUBSEP r; c = cnt[key]
          for (i = 1; i <= c; i++) tmp[i] = m == 1 ? p50[key, i] : p99[key, i]
          vals[++k] = median(tmp, c)
        }
        lo = hi = vals[1]; for (i = 1; i <= k; i++) { if (vals[i] < lo) lo = vals[i]; if (vals[i] > hi) hi = vals[i] }
        med[who] = median(vals, k); rng[who] = sprintf("%.1f-%.1f", lo, hi)
      }
      printf "%-6s %s  this %10.1f us (%s)  %s %10.1f us (%s)  ratio %.2f\n", s, name, med["this"], rng["this"], "base", med["base"], rng["base"], (med["base"] > 0 ? med["this"] / med["base"] : 0)
    }
  }' "$out" | sort
