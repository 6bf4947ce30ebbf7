#!/usr/bin/env bash
# Soak: 100,000 mixed commands through one command-harness process; prints
# resident memory at 10,000 and 100,000 commands and the p99 latencies.
#   scripts/soak.sh [commands]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target soak
build/bench/soak "${1:-100000}"
