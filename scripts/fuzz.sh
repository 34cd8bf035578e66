#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang 14, ASan+UBSan) and runs
# each for a short, bounded time from its committed seed corpus. Any crash,
# leak, hang or undefined behaviour fails the run; the input that found it is
# left in build-fuzz/findings/<harness>/.
#   FUZZ_SECONDS  seconds per harness (default 10)
#   FUZZ_ONLY     run only the harnesses named (space separated, e.g. "soap digest")
#   FUZZ_JOBS     harnesses run at once (default the number of cores)
#   FUZZ_STEP     build, run or all (default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
step=${FUZZ_STEP:-all}
fuzz_jobs=${FUZZ_JOBS:-$(nproc)}
need=()
command -v clang++-14 >/dev/null || need+=(clang-14)
ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
if ((${#need[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [ "$step" != run ]; then
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=fuzzer "${launcher[@]}" >/dev/null
nice -n 10 cmake --build build-fuzz -j"$(nproc)" --target fuzzers
fi
[ "$step" = build ] && exit 0

harnesses=${FUZZ_ONLY:-$(cd fuzz/corpus && ls)}
# fuzz_one HARNESS: one bounded run; its summary goes to build-fuzz/HARNESS.result
fuzz_one() {
  local h=$1 work=build-fuzz/corpus/$1 findings=build-fuzz/findings/$1 log=build-fuzz/$1.log
  rm -rf "$work" && mkdir -p "$work" "$findings"
  # the committed seeds are read, never written: new inputs go to $work
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-fuzz/bin/${h}_fuzz "$work" "fuzz/corpus/$h" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    local execs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
    echo "fuzz $h: ${execs:-?} executions, $cov, no finding" >"build-fuzz/$h.result"
  else
    {
      echo "fuzz $h: FINDING (input in $findings/)"
      grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20
    } >"build-fuzz/$h.result"
    return 1
  fi
}
failed=0 passed=0
for h in $harnesses; do
  rm -f "build-fuzz/$h.result"
  # at most fuzz_jobs at once: wait for any one before starting the next
  while (($(jobs -rp | wc -l) >= fuzz_jobs)); do wait -n || true; done
  fuzz_one "$h" &
done
wait || true
for h in $harnesses; do
  if grep -q ', no finding$' "build-fuzz/$h.result" 2>/dev/null; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  cat "build-fuzz/$h.result" 2>/dev/null || echo "fuzz $h: no result"
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
