#!/usr/bin/env bash
# The whole test suite: host tests under AddressSanitizer+UBSan, the thread tests also
# under ThreadSanitizer, and the Windows tests under Wine. One summary line per tier.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}

scripts/deps.sh || exit 1
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

build() {
  local preset=$1
  echo "== build $preset"
  cmake --preset "$preset" >"build/$preset.configure.log" 2>&1 ||
    { cat "build/$preset.configure.log"; return 1; }
  cmake --build "build/$preset" -j "$jobs" >"build/$preset.build.log" 2>&1 ||
    { grep -E 'error|Error' -A3 "build/$preset.build.log" | head -60; return 1; }
}

# The host tiers run their tests in a shuffled order, a new one each run unless
# GTEST_SEED is given: a test that leans on another's leftovers fails somewhere. The
# seed is printed, so a failing order can be run again.
seed=${GTEST_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}

# run_tier NAME PRESET RESULTS_PATH_FOR_GTEST SEED [ctest args...] (SEED empty: in order)
run_tier() {
  local name=$1 preset=$2 gtest_dir=$3 tier_seed=$4
  shift 4
  local results=$root/build/results/$name
  rm -rf "$results"
  mkdir -p "$results"
  local count
  count=$(cd "build/$preset" && ctest -N "$@" | sed -n 's/^Total Tests: //p')
  echo "== run $name ($count programs${tier_seed:+, shuffled with seed $tier_seed})"
  (cd "build/$preset" && export GTEST_OUTPUT="xml:$gtest_dir" &&
    if [ -n "$tier_seed" ]; then export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED="$tier_seed"; fi &&
    ctest --output-on-failure "$@") >"build/results/$name.log" 2>&1
  local ctest_rc=$?
  [ $ctest_rc -eq 0 ] || grep -E '\[  FAILED  \]|Failure|ERROR|Sanitizer|\*\*\*' "build/results/$name.log" | head -40
  local line
  line=$(python3 scripts/summarize.py "$name" "$results" "$count" "$tier_seed")
  local summary_rc=$?
  summaries+=("$line")
  [ $ctest_rc -eq 0 ] && [ $summary_rc -eq 0 ]
}

mkdir -p build/results
summaries=()
status=0

if build host-asan; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tier host-asan host-asan "$root/build/results/host-asan/" "$seed" -j "$jobs" || status=1
else
  summaries+=("host-asan: 0 passed, 1 failed (build)"); status=1
fi

if build host-tsan; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_tier host-tsan host-tsan "$root/build/results/host-tsan/" "$seed" -L threads -j "$jobs" || status=1
else
  summaries+=("host-tsan: 0 passed, 1 failed (build)"); status=1
fi

# A bounded libFuzzer run of the server's request handling, from the seed requests.
if build fuzz; then
  echo "== fuzz serve_client_fuzz (${FUZZ_SECONDS:-30} s)"
  corpus=build/results/fuzz-corpus
  rm -rf "$corpus" && mkdir -p "$corpus" && cp tests/fuzz/corpus/* "$corpus/"
  if build/fuzz/bin/serve_client_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 -close_fd_mask=2 \
      -artifact_prefix=build/results/ "$corpus" >build/results/fuzz.log 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' build/results/fuzz.log)
    summaries+=("fuzz: 1 passed, 0 failed (${runs:-?} inputs)")
  else
    tail -30 build/results/fuzz.log
    summaries+=("fuzz: 0 passed, 1 failed"); status=1
  fi
else
  summaries+=("fuzz: 0 passed, 1 failed (build)"); status=1
fi

if build win64; then
  WINEPREFIX=$(scripts/wine-prefix.sh)
  export WINEPREFIX WINEDEBUG=-all
  mkdir -p build/results/win64
  run_tier win64 win64 "$(winepath -w "$root/build/results/win64")\\" "" || status=1
  wineserver -k >/dev/null 2>&1 || true
else
  summaries+=("win64: 0 passed, 1 failed (build)"); status=1
fi

# The plugin package built as a Flutter application's build includes it.
echo "== package check"
if output=$(scripts/package-check.sh); then
  summaries+=("$(tail -1 <<<"$output")")
else
  echo "$output"
  summaries+=("package: 0 passed, 1 failed"); status=1
fi

echo
echo "== summary"
total_passed=0
total_failed=0
total_skipped=0
for line in "${summaries[@]}"; do
  echo "$line"
  p=$(sed -n 's/.*: \([0-9]*\) passed.*/\1/p' <<<"$line")
  f=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' <<<"$line")
  k=$(sed -n 's/.* \([0-9]*\) skipped.*/\1/p' <<<"$line")
  total_passed=$((total_passed + ${p:-0}))
  total_failed=$((total_failed + ${f:-0}))
  total_skipped=$((total_skipped + ${k:-0}))
done
[ $status -eq 0 ] || [ $total_failed -gt 0 ] || total_failed=1
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped (host order seed $seed)"
exit $status
