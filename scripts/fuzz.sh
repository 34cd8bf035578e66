#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang 14, ASan+UBSan) and runs
# each for a short, bounded time from its committed seed corpus. Any crash,
# leak, hang or undefined behaviour fails the run; the input that found it is
# left in build-fuzz/findings/<harness>/.
#   FUZZ_SECONDS  seconds per harness (default 10)
#   FUZZ_ONLY     run only the harnesses named (space separated, e.g. "soap digest")
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
need=()
command -v clang++-14 >/dev/null || need+=(clang-14)
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=fuzzer "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers

harnesses=${FUZZ_ONLY:-$(cd fuzz/corpus && ls)}
failed=0 passed=0
for h in $harnesses; do
  work=build-fuzz/corpus/$h findings=build-fuzz/findings/$h
  rm -rf "$work" && mkdir -p "$work" "$findings"
  log=build-fuzz/$h.log
  # the committed seeds are read, never written: new inputs go to $work
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-fuzz/bin/${h}_fuzz "$work" "fuzz/corpus/$h" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    passed=$((passed + 1))
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
    echo "fuzz $h: ${execs:-?} executions, $cov, no finding"
  else
    failed=$((failed + 1))
    echo "fuzz $h: FINDING (input in $findings/)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
