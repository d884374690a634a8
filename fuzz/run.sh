#!/usr/bin/env bash
# Usage: fuzz/run.sh TARGET|all SECONDS
# Builds the fuzz targets with clang in build-fuzz and runs TARGET (or every
# target in turn) for SECONDS on its committed corpus. New inputs go to a
# temporary directory that is removed afterwards, so the committed corpus only
# changes by hand; crashes and hangs are kept in build-fuzz/findings/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(json_reader toolcall_parsers stream_filter event_stream socks_reply http_request tokenizer
  stored_record)
if (($# != 2)); then
  echo "usage: $0 TARGET|all SECONDS (targets: ${targets[*]})" >&2
  exit 2
fi
what=$1 seconds=$2
[[ $what == all ]] || targets=("$what")

cxx=$(command -v clang++-14 || command -v clang++)
mkdir -p build-fuzz
# Runs started side by side share the build directory; one builds at a time.
(
  flock 9
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRIN_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF \
    -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}" >/dev/null
  ninja -C build-fuzz "${targets[@]/%/_fuzzer}"
) 9>build-fuzz/.build-lock

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  findings=build-fuzz/findings/$t
  mkdir -p "$findings"
  echo "== fuzzing $t for ${seconds}s"
  # 10 s per input: any one input of these targets takes milliseconds, so a
  # slower one is a hang. 2 GiB: far above a healthy run, below the machine.
  # libFuzzer reports every new coverage point; keep that in a log and show
  # the final statistics, or the log's end when the target fails.
  log=$findings/last-run.log
  status=0
  # A target's markers, when it has a dictionary of them.
  dict=()
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  "build-fuzz/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$scratch" "fuzz/corpus/$t" \
    >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "fuzz target $t failed; its input is in $findings/" >&2
    exit "$status"
  fi
  grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
done
