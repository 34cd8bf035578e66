#!/usr/bin/env bash
# The four scripted CWMP sessions of tests/cross/session.script (three
# boots), held by the host agent and by the big-endian MIPS agent under
# qemu-user, each in a world of its own (configuration directory, store,
# flash, diagnostics), both against the host build's test ACS on 127.0.0.1.
# After each boot every record file the two agents left is compared byte for
# byte: the files the device keeps in its own (big-endian) order must not
# depend on the build's order.
#
#   session_compare.sh HOST_BUILD MIPS_BUILD
#
# What is compared, and what is not:
# - every file of the configuration directory but the logs: attri.conf,
#   tasklist_conf.conf, agent.conf, fr.conf, stun.conf, ...
# - every record of the configuration store, except the transfer's start
#   and complete times (0x300102, 0x300103: clock readings). The agent's own
#   records in the layout of its files (the attri.conf copy from 0x300031,
#   the earlier transfer-state items 0x300100 to 0x300105, where a store
#   still holds them) must be identical; so must the transfer-state record
#   0x300110, its clock readings and CRC aside. Plain integer
#   records (the factory reset flag, the device library's installation mark
#   and instance tables) are kept in the machine's native order, as the
#   gateway's other programs keep theirs: such a record must hold the same
#   32-bit values, that is the host's bytes with each word reversed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
host=$(cd "$1" && pwd)
mips=$(cd "$2" && pwd)
sysroot=${MIPS_SYSROOT:-/usr/mips-linux-gnu}
limit=${SESSION_SECONDS:-180}

work=$(mktemp -d /tmp/orvane-cross.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${CROSS_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() {
  echo "cross session: FAILED: $*" >&2
  for w in host mips; do
    [ -f "$work/$w/conf/cpe.log" ] && { echo "--- $w cpe.log (tail)"; tail -40 "$work/$w/conf/cpe.log"; }
  done >&2
  exit 1
}

# Waits for a process to end within the time limit; its status in $status.
wait_for() {
  local pid=$1 what=$2 t=0
  while kill -0 "$pid" 2>/dev/null; do
    [ $t -ge $((limit * 10)) ] && fail "$what did not end within $limit s"
    sleep 0.1
    t=$((t + 1))
  done
  set +e
  wait "$pid"
  status=$?
  set -e
}

# snapshot WORLD NAME: the configuration directory and the store as they are.
snapshot() {
  mkdir -p "$1/snap/$2"
  cp -r "$1/conf" "$1/store" "$1/snap/$2/"
}

# world NAME: the three boots of tests/cross/session.script with that
# build's agent, a snapshot after each.
world() {
  local name=$1 build run=()
  local w=$work/$name
  if [ "$name" = mips ]; then
    build=$mips
    run=(qemu-mips -L "$sysroot")
  else
    build=$host
  fi
  mkdir -p "$w/conf" "$w/store" "$w/diag" "$w/acs" "$w/factory"
  cp -r "$root/data/conf/." "$w/conf/"
  # No STUN client: it would send to the ACS's port.
  printf '\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n' > "$w/conf/stun.conf"
  # The store (and the factory settings a reset restores) is prepared by
  # the build's own store tool, as the device's other programs write it.
  local url="http://127.0.0.1:$port/acs"
  TAVEL_DIR=$w/factory "${run[@]}" "$build/bin/tavel" set 300005 --text "$url"
  export TAVEL_DIR=$w/store ORVANE_LIBDEV=$build/lib/libdev.so ORVANE_DIAG_DIR=$w/diag/ \
         ORVANE_FLASH_DIR=$w/flash ORVANE_SYSCMD_LOG=$w/syscmd.log ORVANE_REBOOT_MODE=exit \
         ORVANE_FACTORY_DIR=$w/factory
  "${run[@]}" "$build/bin/tavel" set 300005 --text "$url"

  # The MIPS agent's sessions are shown as the ACS saw them; the host's are
  # kept in a file. (Not "> /dev/stdout": that would truncate a log file.)
  local acs_args=(--port "$port" --path /acs --script "$root/tests/cross/session.script"
                  --log "$w/acs" --sessions 4)
  if [ "$name" = host ]; then
    "$host/bin/test-acs" "${acs_args[@]}" > "$w/acs.out" &
  else
    "$host/bin/test-acs" "${acs_args[@]}" &
  fi
  local acs=$!
  pids+=("$acs")
  # The ACS is up once its port answers.
  local t=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    [ $t -ge 100 ] && fail "test ACS did not listen on $port"
    sleep 0.1
    t=$((t + 1))
  done

  # Boots 1 and 2 end with the ACS's Reboot (status 3); the supervisor's
  # part, restarting the agent, is ours.
  local boot agent
  for boot in 1 2 3; do
    "${run[@]}" "$build/bin/orvane" -F "$w/conf/" -L 4 -M 1 >> "$w/agent.out" 2>&1 &
    agent=$!
    pids+=("$agent")
    [ $boot -eq 3 ] && break
    wait_for "$agent" "$name agent (boot $boot)"
    [ "$status" -eq 3 ] || fail "$name agent ended boot $boot with status $status, not a reboot"
    snapshot "$w" "boot$boot"
  done
  wait_for "$acs" "$name test ACS"
  [ "$status" -eq 0 ] || fail "$name: the test ACS saw no four completed sessions (status $status)"
  kill -9 "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  snapshot "$w" end
}

expect() { # FILE TEXT...
  local f=$1
  shift
  for t in "$@"; do
    grep -qF -- "$t" "$f" || fail "$f lacks: $t"
  done
}

# The port both ACSs listen on: the URL in the store and agent.conf is
# compared too.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))

echo "cross session: host agent"
world host
echo "cross session: MIPS agent under qemu-mips against the host's test ACS"
world mips

# What the MIPS agent did in its sessions, as the ACS saw it.
s1=$work/mips/acs/session-001.log
s2=$work/mips/acs/session-002.log
expect "$s1" "1 BOOT" GetRPCMethodsResponse SetParameterValuesResponse \
  SetParameterAttributesResponse AddObjectResponse DownloadResponse RebootResponse
expect "$s2" "M Reboot" GetParameterAttributesResponse "<string>Subscriber</string>" "mips-check"
expect "$work/mips/acs/session-003.log" "7 TRANSFER COMPLETE" "<CommandKey>key-dl</CommandKey>" \
  TransferCompleteResponse FactoryResetResponse RebootResponse
expect "$work/mips/acs/session-004.log" "0 BOOTSTRAP" GetParameterValuesResponse

# The files, after each boot: names first, then bytes.
list() { (cd "$1" && find . -type f ! -name 'cpe.log*' | sort); }
skip_store='^\./(00300102|00300103)$'
# Records the agent writes in the big-endian layout of its files: the
# attri.conf copy and the transfer state.
strict_store='^\./(003000[34][0-9a-f]|0030010[0-5])$'
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
words_reversed() {
  od -An -v -tx1 "$1" | awk '{ for (i = 1; i <= NF; i++) b[n++] = $i }
    END { for (i = 0; i + 3 < n; i += 4) printf "%s%s%s%s", b[i+3], b[i+2], b[i+1], b[i] }'
}
# The transfer-state record with what depends on the clock blanked: its
# CRC, each pending transfer's due time and each outcome's start and
# complete times (outcomes follow the pending transfers: 16-byte header,
# count, 20 + 1656 bytes each (8 + 1656 in version 1, without due time),
# count, then 4 + 308 bytes each, the times at 300 and 304 of the 308).
state_masked() {
  python3 - "$1" <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], 'rb').read())
version, = struct.unpack_from('>I', b, 4)
b[12:16] = bytes(4)
at = 16
pending, = struct.unpack_from('>I', b, at)
at += 4
entry = 8 + 1656 if version == 1 else 20 + 1656
for i in range(pending):
    if version != 1:
        b[at + i * entry + 12:at + i * entry + 20] = bytes(8)
at += pending * entry
outcomes, = struct.unpack_from('>I', b, at)
at += 4
for i in range(outcomes):
    t = at + i * (4 + 308) + 4 + 300
    b[t:t + 8] = bytes(8)
print(b.hex())
PY
}
same=()
native=()
for snap in boot1 boot2 end; do
  for side in conf store; do
    h=$work/host/snap/$snap/$side m=$work/mips/snap/$snap/$side
    diff <(list "$h") <(list "$m") || fail "after $snap: the $side sets differ"
    while read -r f; do
      if [ "$side" = store ] && [[ $f =~ $skip_store ]]; then
        continue
      fi
      a=$h/$f b=$m/$f
      if [ "$side" = store ] && [ "$f" = ./00300110 ]; then
        [ "$(state_masked "$a")" = "$(state_masked "$b")" ] ||
          fail "after $snap: store/00300110 differs (clock readings and CRC aside)"
        same+=("$snap:$side/${f#./}($(stat -c %s "$a"))")
        continue
      fi
      if ! cmp -s "$a" "$b"; then
        size=$(stat -c %s "$a")
        if [ "$side" = store ] && ! [[ $f =~ $strict_store ]] && [ $((size % 4)) -eq 0 ] &&
           [ "$(words_reversed "$a")" = "$(hex "$b")" ]; then
          native+=("$snap:${f#./}")
          continue
        fi
        cmp "$a" "$b" || true
        fail "after $snap: $side/${f#./} differs between the host and the MIPS agent"
      fi
      same+=("$snap:$side/${f#./}($(stat -c %s "$a"))")
    done < <(list "$h")
  done
done
# The record files this session pair is about were there to compare.
for f in boot1:conf/attri.conf boot1:store/00300031 boot1:store/00300110 \
         boot2:conf/tasklist_conf.conf; do
  [[ " ${same[*]}" == *" $f("* ]] || fail "no $f was compared"
done
echo "cross session: PASSED: 4 sessions of the MIPS agent; ${#same[@]} files (after each boot) identical to the host agent's:"
echo "  ${same[*]}" | fold -s -w 100
[ ${#native[@]} -eq 0 ] ||
  echo "  same integers in each machine's native order (store): ${native[*]}" | fold -s -w 100
echo "  (not compared: cpe.log, store/00300102 and store/00300103, the transfer's clock readings,"
echo "   and the same readings and the CRC inside store/00300110)"
