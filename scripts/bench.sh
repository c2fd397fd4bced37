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

# Pipe round trips under Wine: the real server and client, and a bare pipe echo.
echo "== pipe_roundtrip_bench (Windows build, under Wine)"
cmake --preset win64 >build/win64.configure.log 2>&1 || { cat build/win64.configure.log; exit 1; }
cmake --build build/win64 -j "$(nproc)" --target pipe_roundtrip_bench >build/win64.build.log 2>&1 ||
  { tail -40 build/win64.build.log; exit 1; }
WINEPREFIX=$(scripts/wine-prefix.sh bench)
export WINEPREFIX WINEDEBUG=-all
wine build/win64/bin/pipe_roundtrip_bench.exe 1000 2>/dev/null
wineserver -k >/dev/null 2>&1 || true
