#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a plain build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. The kernel layers run a
# third time under ThreadSanitizer (interrupt context against process context).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
# A compiler cache keyed relative to the checkout lets a fresh clone reuse
# what an earlier run on this machine compiled.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
run() {
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$target"
}
run build all
(cd build && ctest --output-on-failure -j"$jobs")
run build-asan all -DSANITIZE=address
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")
run build-tsan tsan_tests -DSANITIZE=thread
(cd build-tsan && ctest --output-on-failure -j"$jobs" -L tsan)
bash scripts/mips.sh
bash scripts/fuzz.sh
