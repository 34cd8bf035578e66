#!/usr/bin/env bash
# Builds the agent and the test ACS, then runs one real CWMP session on
# loopback: the ACS (with the demonstration script of tools/acs/demo.script)
# prints every message both sides send; the agent runs on a copy of the
# starter model. The store, configuration directory and diagnostics files
# live in a temporary directory; nothing on the system is touched.
# With --https the session runs over TLS: the test ACS makes a test CA and a
# certificate for localhost, and the agent trusts that CA (ORVANE_CA_CERT).
set -euo pipefail
https=0
[ "${1:-}" = "--https" ] && https=1
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orvane dev tavel_tool test-acs

work=$(mktemp -d /tmp/orvane-demo.XXXXXX)
cleanup() {
  kill "${agent_pid:-}" "${acs_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/conf" "$work/store" "$work/diag"
cp -r data/conf/. "$work/conf/"
export TAVEL_DIR="$work/store" ORVANE_LIBDEV="$PWD/build/lib/libdev.so" \
       ORVANE_DIAG_DIR="$work/diag/" ORVANE_FLASH_DIR="$work/flash" \
       ORVANE_SYSCMD_LOG="$work/syscmd.log" ORVANE_MQ_PATH="$work/conf/param.xml"

port=${DEMO_PORT:-17547}
url="http://127.0.0.1:$port/acs"
tls_args=()
if [ "$https" = 1 ]; then
  url="https://localhost:$port/acs"
  tls_args=(--https "$work/pki")
  export ORVANE_CA_CERT="$work/pki/ca.pem"
fi
build/bin/tavel set 300005 --text "$url"
echo "== test ACS on $url with tools/acs/demo.script"
build/bin/test-acs --port "$port" --path /acs --script tools/acs/demo.script \
  --sessions 1 --verbose "${tls_args[@]}" &
acs_pid=$!
sleep 0.5
echo "== orvane -F $work/conf/ (its log: $work/conf/cpe.log)"
build/bin/orvane -F "$work/conf/" -L 3 -M 1 &
agent_pid=$!
# The ACS exits once the session has ended.
for _ in $(seq 1 "${DEMO_SECONDS:-30}"); do
  kill -0 "$acs_pid" 2>/dev/null || break
  sleep 1
done
echo "== the agent's log:"
cat "$work/conf/cpe.log" 2>/dev/null || true
