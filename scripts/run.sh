#!/usr/bin/env bash
# Installs what building and running tavrin needs and is missing, builds
# tavrin and runs it; arguments go to tavrin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
# The gateway alone: the tests and benchmarks (and what they need) come with
# scripts/test.sh, which switches them on again in this build directory.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF \
  -DTAVRIN_BUILD_BENCH=OFF >/dev/null
ninja -C build tavrin
exec ./build/src/gateway/tavrin "$@"
