#!/usr/bin/env bash
# Builds the agent and runs it on a fresh example configuration directory,
# showing what it logs. The store, the configuration directory and the
# diagnostics files live in a temporary directory; nothing on the system is
# touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orvane dev tavel_tool

work=$(mktemp -d /tmp/orvane-demo.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/conf" "$work/store" "$work/diag"
[ -d data/conf ] && cp -r data/conf/. "$work/conf/"
export TAVEL_DIR="$work/store" ORVANE_LIBDEV="$PWD/build/lib/libdev.so" ORVANE_DIAG_DIR="$work/diag/"

echo "== orvane -F $work/conf/ -L 4 -M 2"
build/bin/orvane -F "$work/conf/" -L 4 -M 2 &
sleep "${DEMO_SECONDS:-3}"
echo "== agent.conf built from the store:"
cat -A "$work/conf/agent.conf"
