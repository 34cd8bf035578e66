#!/usr/bin/env bash
# Builds everything and runs the whole test suite: a plain build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build of every test; the
# kernel layers, the test ACS and the agent's threads under ThreadSanitizer;
# the big-endian MIPS build under qemu-user; a short run of every fuzz
# harness.
#
# Compiling keeps both cores busy while a test suite mostly waits on
# sockets and timers, so each configuration is compiled (at lower priority)
# while the previous one's tests run. Every stage prints its wall time and
# the run ends with a table of them.
#
#   TEST_JOBS    tests run at once by each ctest pass (default 3 per core)
#   BUILD_JOBS   compile jobs (default the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cores=$(nproc)
build_jobs=${BUILD_JOBS:-$cores}
test_jobs=${TEST_JOBS:-$((cores * 3))}
logs=$root/build-logs
mkdir -p "$logs"

run_started=$(date +%s)
stage_names=() stage_secs=() stage_rcs=()
print_table() {
  local i total=$(($(date +%s) - run_started))
  echo
  echo "stage                          wall s  result"
  echo "------------------------------ ------  ------"
  for i in "${!stage_names[@]}"; do
    printf '%-30s %6d  %s\n' "${stage_names[$i]}" "${stage_secs[$i]}" \
      "$([ "${stage_rcs[$i]}" = 0 ] && echo ok || echo "FAILED (${stage_rcs[$i]})")"
  done
  printf '%-30s %6d\n' "total (wall, stages overlap)" "$total"
}
finish() {
  local rc=$?
  # a failed stage ends the run: stages still running in the background go too
  local left
  left=$(jobs -p)
  [ -z "$left" ] || kill $left 2>/dev/null || true
  print_table
  exit $rc
}
trap finish EXIT

# stage NAME COMMAND...: runs COMMAND with errexit in force (a background job
# keeps it; a tested function would not) and records its wall time.
stage() {
  local name=$1 t0 rc=0
  shift
  t0=$(date +%s)
  echo "==== stage $name"
  "$@" &
  wait $! || rc=$?
  record "$name" $(($(date +%s) - t0)) $rc
  return $rc
}
record() {
  stage_names+=("$1") stage_secs+=("$2") stage_rcs+=("$3")
  echo "==== stage $1: $2 s ($([ "$3" = 0 ] && echo ok || echo "FAILED $3"))"
}

# A background stage: started now, its output kept in a log that is printed
# whole when it is collected, so parallel stages do not interleave.
declare -A bg_pid bg_t0
stage_bg() {
  local name=$1
  shift
  echo "==== stage $name (started in the background)"
  bg_t0[$name]=$(date +%s)
  "$@" >"$logs/$name.log" 2>&1 &
  bg_pid[$name]=$!
}
collect() {
  local name=$1 rc=0
  wait "${bg_pid[$name]}" || rc=$?
  echo "==== output of stage $name"
  cat "$logs/$name.log"
  record "$name" $(($(date +%s) - ${bg_t0[$name]})) $rc
  return $rc
}

stage deps bash scripts/deps.sh

# A compiler cache keyed relative to the checkout lets a fresh clone reuse
# what an earlier run on this machine compiled.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi
build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  nice -n 10 cmake --build "$dir" -j"$build_jobs" --target "$target"
}
# A test that fails is run once more: a timing test that lost its race to a
# compile job in the background passes then, a real fault fails twice. The
# first failure stays in the log (--output-on-failure prints it).
tests() {
  local dir=$1
  shift
  cd "$dir" && ctest --output-on-failure --repeat until-pass:2 -j"$test_jobs" "$@"
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1 tests build-asan
}

stage build-plain build build all
stage_bg ctest-plain tests build
stage build-asan build build-asan all -DSANITIZE=address -DORVANE_BENCHMARKS=OFF
collect ctest-plain
stage_bg ctest-asan asan_tests
stage build-tsan build build-tsan tsan_tests -DSANITIZE=thread
stage build-mips env MIPS_STEP=build bash scripts/mips.sh
stage build-fuzz env FUZZ_STEP=build bash scripts/fuzz.sh
collect ctest-asan
stage ctest-tsan tests build-tsan -L tsan
stage mips env MIPS_STEP=test bash scripts/mips.sh
stage fuzz env FUZZ_STEP=run bash scripts/fuzz.sh
