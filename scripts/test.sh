#!/usr/bin/env bash
# Installs what is missing, builds tavrin twice (optimised, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both;
# then runs the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test
jobs=$(nproc)

# Every ctest run appends its output here, for the closing count.
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
run_ctest() {
  ctest "$@" --output-on-failure -j "$jobs" | tee -a "$ctest_log"
}

# Here, on the compilers install-deps.sh installs, a warning fails the build
# (a user's own build only warns); fuzz/run.sh reads the same variable.
export TAVRIN_WERROR=ON

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTAVRIN_WERROR=ON -DTAVRIN_BUILD_TESTS=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  run_ctest --test-dir "$dir"
}

if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
# The reference tokenizer that the usage counts are checked against.
(cd tests/tokenizer/reference && npm ci --no-audit --no-fund --loglevel=error)

echo "== optimised build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_BENCH=ON
echo "== clang-tidy on src/"
bash scripts/check-tidy.sh build
echo "== ASan + UBSan build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BUILD_BENCH=OFF

# --- ThreadSanitizer: the tests that run requests on many threads at once ---
# Those labelled "concurrency" (tavrin_test ... LABELS): the HTTP server, the
# upstream client and its pool, the SOCKS5 dialer, the retry loop, chat, the
# gateway's endpoints, start-up and fault tests. A TSan report makes its test
# exit non-zero, so a data race fails the run.
echo "== TSan build, concurrency tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TSAN=ON -DTAVRIN_WERROR=ON \
  -DTAVRIN_BUILD_TESTS=ON -DTAVRIN_BUILD_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$jobs"
TSAN_OPTIONS=second_deadlock_stack=1 run_ctest --test-dir build-tsan -L concurrency --no-tests=error

# --- fuzzing: a short bounded run of every libFuzzer target (fuzz/run.sh) ---
# 20 s each keeps the seven runs near two and a half minutes; the long runs are done by hand.
echo "== fuzz targets, 20 s each"
bash fuzz/run.sh all 20

# One closing line over every test run above (a failure has stopped the script
# before this point).
total=$(grep -oE 'tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" |
  awk '{sum += $NF} END {print sum + 0}')
echo "tavrin: ${total} passed, 0 failed"
