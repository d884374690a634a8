#!/usr/bin/env bash
# Installs what is missing, builds tavrin and runs it; arguments go to tavrin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build tavrin
exec ./build/src/gateway/tavrin "$@"
