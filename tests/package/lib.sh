# Shared by the package tests: a scratch directory that goes with the test,
# the test ACS on a loopback port of its own, and the checks of its record.
# Sourced; the test sets build (the host build) before.

work=$(mktemp -d /tmp/orvane-pkg.XXXXXX)
pids=()
cleanups=()
cleanup() {
  local c p
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${PKG_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# A test killed by ctest's time-out (or by hand) still cleans up.
trap 'exit 143' TERM INT HUP

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# wait_until SECONDS COMMAND...: polls the command every 0.1 s.
wait_until() {
  local limit=$1 t=0
  shift
  until "$@"; do
    [ $t -ge $((limit * 10)) ] && return 1
    sleep 0.1
    t=$((t + 1))
  done
}

# start_acs DIR [test-acs options]: the test ACS on a free loopback port,
# serving one session; its port in $acs_port, its URL in $acs_url, its
# messages under DIR/log.
start_acs() {
  local dir=$1
  shift
  mkdir -p "$dir/log"
  "$build/bin/test-acs" --port 0 --path /acs --port-file "$dir/port" --log "$dir/log" \
    --sessions 1 --quiet "$@" > "$dir/acs.out" 2>&1 &
  acs_pid=$!
  pids+=("$acs_pid")
  wait_until 10 test -s "$dir/port" || fail "the test ACS did not start"
  acs_port=$(cat "$dir/port")
  acs_url="http://127.0.0.1:$acs_port/acs"
}

# acs_session_done SECONDS: the awaited session ended (the ACS exits 0).
acs_session_done() {
  wait_until "$1" sh -c "! kill -0 $acs_pid 2>/dev/null" || return 1
  wait "$acs_pid"
}

# informed DIR CODE...: the ACS's first session holds an Inform with these
# event codes.
informed() {
  local dir=$1 code
  shift
  local log=$dir/log/session-001.log
  [ -f "$log" ] || return 1
  grep -q "cwmp:Inform>" "$log" || grep -q "<cwmp:Inform" "$log" || return 1
  for code in "$@"; do
    grep -q "<EventCode>$code</EventCode>" "$log" || return 1
  done
}
