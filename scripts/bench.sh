#!/usr/bin/env bash
# Builds the optimised host configuration and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset bench >build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
cmake --build build/bench -j "$(nproc)" >build/bench.build.log 2>&1 || { tail -40 build/bench.build.log; exit 1; }
for b in build/bench/bin/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "$@"
done
