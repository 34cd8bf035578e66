#!/usr/bin/env bash
# ACS discovery by DHCP, end to end, in two network namespaces the test
# makes: dnsmasq in one serves TR-069's option 43 (vendor class
# "dslforum.org": the ACS URL, a ProvisioningCode and the two retry
# settings); in the other the agent starts with no ACS URL, busybox udhcpc
# with the shipped script takes a lease, and the agent informs the test ACS
# the option names.
#
# 1. first lease: "0 BOOTSTRAP" and "1 BOOT" at the option's ACS, the
#    option's ProvisioningCode in the Inform, its retry settings stored;
# 2. restart on the same lease: "1 BOOT" alone;
# 3. the server hands out another ACS URL and the lease is taken again:
#    the running agent informs the new ACS with "0 BOOTSTRAP" at once;
# 4. an ACS URL in the store wins over the lease's.
# Before that, the ISC dhclient hook is sourced as dhclient-script sources
# it, with the option as dhclient hands it over.
#
#   dhcp_discovery_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
. "$src/tests/package/lib.sh"

tool=$build/bin/orvane-dhcp-acs
export ORVANE_DHCP_ACS_FILE=$work/dhcp_acs TAVEL_DIR=$work/store ORVANE_MQ_PATH=$work/conf/param.xml

# ---- the dhclient hook, as dhclient-script runs it ---------------------------
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
sub4() { # code text -> "cc:ll:..." as dhclient prints an option
  printf '%x:%x:%s' "$1" "${#2}" "$(hex "$2" | tr ' ' ':')"
}
opt="$(sub4 1 http://10.1.2.3:7547/acs):$(sub4 2 PC-hook)"
mkdir -p "$work/store"
# (No agent runs yet: the tool says it told none.)
(reason=BOUND new_vendor_encapsulated_options=$opt ORVANE_DHCP_ACS_TOOL=$tool
 . "$build/packaging/dhclient-exit-hook")
grep -qx 'url=http://10.1.2.3:7547/acs' "$work/dhcp_acs" && grep -qx 'provisioning_code=PC-hook' "$work/dhcp_acs" ||
  fail "the dhclient hook did not keep the lease's ACS: $(cat "$work/dhcp_acs" 2>&1)"
(reason=EXPIRE ORVANE_DHCP_ACS_TOOL=$tool . "$build/packaging/dhclient-exit-hook")
[ ! -e "$work/dhcp_acs" ] || fail "an expired lease's ACS stays"

# ---- the namespaces ------------------------------------------------------------
tag=$$
srv=orvs$tag cli=orvc$tag
ip netns add "$srv"
cleanups+=("ip netns del $srv")
ip netns add "$cli"
cleanups+=("ip netns del $cli")
ip link add "vs$tag" type veth peer name "vc$tag"
ip link set "vs$tag" netns "$srv"
ip link set "vc$tag" netns "$cli"
ip -n "$srv" addr add 10.37.0.1/24 dev "vs$tag"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "vs$tag" up
ip -n "$cli" link set "vc$tag" up

# dnsmasq ACS-URL: DHCP only, serving TR-069's sub-options to "dslforum.org".
dnsmasq_pid=
serve_dhcp() {
  if [ -n "$dnsmasq_pid" ]; then
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
  fi
  ip netns exec "$srv" dnsmasq --no-daemon --conf-file=/dev/null --port=0 \
    --interface="vs$tag" --bind-interfaces --dhcp-range=10.37.0.10,10.37.0.20,1h \
    --dhcp-leasefile="$work/leases" --dhcp-authoritative \
    --dhcp-option="vendor:dslforum.org,1,$1" --dhcp-option=vendor:dslforum.org,2,PC-37 \
    --dhcp-option=vendor:dslforum.org,3,7 --dhcp-option=vendor:dslforum.org,4,2500 \
    > "$work/dnsmasq.log" 2>&1 &
  dnsmasq_pid=$!
  pids+=("$dnsmasq_pid")
}

# acs DIR PORT PATH [NETNS ADDR]: one session of the test ACS.
acs() {
  local dir=$1 port=$2 path=$3 ns=${4:-$srv} addr=${5:-10.37.0.1}
  mkdir -p "$dir/log"
  ip netns exec "$ns" "$build/bin/test-acs" --bind "$addr" --port "$port" --path "$path" \
    --log "$dir/log" --sessions 1 --quiet > "$dir/acs.out" 2>&1 &
  acs_pid=$!
  pids+=("$acs_pid")
  wait_until 10 ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null ||
    fail "the test ACS did not listen on $addr:$port"
}

# The lease: udhcpc with the shipped script; the address itself is set by a
# script of the test (the device's own), which touches nothing outside.
cat > "$work/addr.sh" <<'ADDR'
#!/bin/sh
case "$1" in
  bound | renew) ip addr flush dev "$interface"; ip addr add "$ip/${mask:-24}" dev "$interface" ;;
  deconfig) ip addr flush dev "$interface" ;;
esac
ADDR
chmod +x "$work/addr.sh"
lease() {
  ORVANE_UDHCPC_SCRIPT=$work/addr.sh ORVANE_DHCP_ACS_TOOL=$tool \
    timeout 60 ip netns exec "$cli" udhcpc -i "vc$tag" -f -q -n -t 10 -T 1 -V dslforum.org -O 43 \
    -s "$build/packaging/udhcpc.script" >> "$work/udhcpc.log" 2>&1 || fail "no lease: $(tail -5 "$work/udhcpc.log")"
}

conf=$work/conf
mkdir -p "$conf" "$work/diag"
cp -r "$src/data/conf/." "$conf/"
# No STUN client: it would send to the ACS's port.
printf '\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n' > "$conf/stun.conf"
agent_pid=
start_agent() {
  ip netns exec "$cli" env ORVANE_LIBDEV="$build/lib/libdev.so" ORVANE_DIAG_DIR="$work/diag/" \
    ORVANE_SYSCMD_LOG="$work/syscmd.log" ORVANE_CLI_PORT=0 ORVANE_ADDR_WATCH=0 \
    ORVANE_FLASH_DIR="$work/flash" "$build/bin/orvane" -F "$conf/" -M 1 -L 4 >> "$work/agent.out" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
}
stop_agent() {
  kill -9 "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}
# session_ok DIR: the ACS's one session completed.
session_ok() {
  wait_until 90 sh -c "! kill -0 $acs_pid 2>/dev/null" ||
    fail "no session at $1: $(grep -E 'URL|ACS|DHCP' "$conf/cpe.log" | tail -10)"
  wait "$acs_pid" || fail "the session at $1 did not complete"
}
events() { grep -o '<EventCode>[^<]*</EventCode>' "$1/log/session-001.log" | sed 's/<[^>]*>//g' | sort | tr '\n' ','; }

# ---- 1. the first lease --------------------------------------------------------
serve_dhcp http://10.37.0.1:7547/acs
acs "$work/acs1" 7547 /acs
start_agent
wait_until 30 grep -qs "no DHCP lease names one" "$conf/cpe.log" ||
  fail "the agent did not look for an ACS: $(tail -5 "$conf/cpe.log")"
lease
session_ok "$work/acs1"
[ "$(events "$work/acs1")" = "0 BOOTSTRAP,1 BOOT," ] || fail "first Inform's events: $(events "$work/acs1")"
grep -q 'ProvisioningCode</Name><Value xsi:type="xsd:string">PC-37</Value>' "$work/acs1/log/session-001.log" ||
  fail "the Inform does not carry the lease's ProvisioningCode"
[ "$("$build/bin/tavel" get 300024 --int 4)" = 7 ] && [ "$("$build/bin/tavel" get 300025 --int 4)" = 2500 ] ||
  fail "the lease's retry settings are not the device's"
! "$build/bin/tavel" get 300005 > /dev/null 2>&1 || fail "the lease's URL went into the store as the device's own"

# ---- 2. a restart on the same lease --------------------------------------------
stop_agent
acs "$work/acs2" 7547 /acs
start_agent
session_ok "$work/acs2"
[ "$(events "$work/acs2")" = "1 BOOT," ] || fail "restart's events: $(events "$work/acs2")"

# ---- 3. another ACS in the next lease ---------------------------------------------
serve_dhcp http://10.37.0.1:7548/acs2
acs "$work/acs3" 7548 /acs2
lease
session_ok "$work/acs3"
[ "$(events "$work/acs3")" = "0 BOOTSTRAP," ] || fail "new ACS's events: $(events "$work/acs3")"

# ---- 4. the store's URL wins -------------------------------------------------------
stop_agent
acs "$work/acs4" 7549 /own "$cli" 127.0.0.1
printf '%s\n' http://127.0.0.1:7549/own | "$build/bin/tavel" set 300005 --text-stdin
start_agent
session_ok "$work/acs4"
grep -q "<EventCode>1 BOOT</EventCode>" "$work/acs4/log/session-001.log" || fail "no Inform at the store's ACS"
echo "dhcp_discovery_test: option 43 from dnsmasq through udhcpc to the agent's sessions: ok"
