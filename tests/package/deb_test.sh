#!/usr/bin/env bash
# The Debian packages, built by the tree's own debian/ from the test
# suite's build, checked by lintian (no error), then installed, used and
# purged in a scratch root: an overlay of this machine's root on a tmpfs, in
# a mount and network namespace of its own, so nothing reaches the machine.
#
# - dpkg -i of orvane and orvane-dev: the files in place, the settings file
#   the owner's alone, the service enabled for systemd and SysV;
#   systemd-analyze verify accepts the unit there;
# - the ACS settings written into /etc/default/orvane before the first
#   start, the init script starts the installed agent (start-stop-daemon),
#   which informs the test ACS at that URL; the settings are in the store,
#   the passwords in neither the agent's command line nor its environment;
#   the init script's status and stop;
# - dpkg --purge of both: every file the packages, the agent and its store
#   wrote is gone, and nothing of the machine's own root was removed.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
if [ "${1:-}" = --inner ]; then
  shift
  inner=1
fi
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

if [ -z "${inner:-}" ]; then
  . "$src/tests/package/lib.sh"
  mkdir "$work/src"
  cp -r "$src/debian" "$work/src/"
  (cd "$work/src" &&
   DEB_BUILD_OPTIONS=noddebs ORVANE_SOURCE_DIR=$src ORVANE_BUILD_DIR=$build \
     dpkg-buildpackage -us -uc -b > "$work/dpkg-buildpackage.log" 2>&1) ||
    { tail -40 "$work/dpkg-buildpackage.log"; fail "dpkg-buildpackage"; }
  for p in orvane orvane-dev; do
    ls "$work/${p}_"*.deb > /dev/null || fail "no $p package"
  done
  lintian --fail-on error "$work"/*.deb > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian reports errors"; }
  grep '^E:' "$work/lintian.log" && fail "lintian reports errors"
  # The scratch root lives in namespaces of its own: the mounts and the
  # loopback interface go with the process.
  unshare -m -n --propagation private bash "$0" --inner "$build" "$src" "$work" ||
    fail "in the scratch root"
  echo "deb_test: dpkg-buildpackage, lintian, install, a session from the installed service, purge: ok"
  exit 0
fi

# ---- inside the namespaces ---------------------------------------------------
work=$3
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
wait_until() {
  local limit=$1 t=0
  shift
  until "$@"; do
    [ $t -ge $((limit * 10)) ] && return 1
    sleep 0.1
    t=$((t + 1))
  done
}
ip link set lo up
ovl=$work/ovl
root=$work/root
mkdir -p "$ovl" "$root"
mount -t tmpfs tmpfs "$ovl"
mkdir -p "$ovl/upper" "$ovl/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$ovl/upper,workdir=$ovl/work" "$root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
# No service manager of the machine is reachable from here.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" "$@"; }
# A failed check leaves nothing running in the namespaces (which would
# keep them and their mounts alive).
acs_pid=
stop_all() {
  local p
  p=$(cat "$root/run/orvane.pid" 2>/dev/null || true)
  [ -z "$p" ] || kill -9 "$p" 2>/dev/null || true
  [ -z "$acs_pid" ] || kill -9 "$acs_pid" 2>/dev/null || true
}
trap stop_all EXIT

cp "$work"/orvane_*.deb "$work"/orvane-dev_*.deb "$root/tmp/"
# A store or agent files this machine holds already (a test run without its
# own TAVEL_DIR) are not the package's: the scratch root starts without.
rm -rf "$root/var/lib/tavel" "$root/var/lib/orvane" "$root/var/log/orvane" "$root/etc/Orvane"
# What the root held before (the scratch root's own changes are compared
# against it after the purge).
before=$(cd "$ovl/upper" && find . \( -type f -o -type l -o -type c \) | LC_ALL=C sort)
whiteouts_before=$(cd "$ovl/upper" && find . -type c | LC_ALL=C sort)

# The install starts the service as a SysV system does; here it is started
# by hand once its settings are in place.
own_policy=
if [ ! -e "$root/usr/sbin/policy-rc.d" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  own_policy=1
fi
in_root dpkg -i /tmp/$(basename "$work"/orvane_*.deb) /tmp/$(basename "$work"/orvane-dev_*.deb) \
  > "$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i"; }
[ -z "$own_policy" ] || rm -f "$root/usr/sbin/policy-rc.d"

for f in /usr/sbin/orvane /usr/sbin/orvane-notify /lib/libdev.so /usr/bin/tavel \
         /etc/Orvane/conf/param.xml /etc/init.d/orvane /lib/systemd/system/orvane.service \
         /usr/include/orvane/dev_iface.h; do
  [ -e "$root$f" ] || fail "$f not installed"
done
[ -d "$root/etc/Orvane/diagnostics" ] || fail "no /etc/Orvane/diagnostics"
[ "$(stat -c %a "$root/etc/default/orvane")" = 600 ] || fail "/etc/default/orvane is not 0600"
[ -L "$root/etc/systemd/system/multi-user.target.wants/orvane.service" ] ||
  fail "the unit is not enabled"
ls "$root"/etc/rc2.d/S*orvane > /dev/null 2>&1 || fail "the init script is not enabled"
in_root systemd-analyze verify /lib/systemd/system/orvane.service > "$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
in_root pkg-config --exists orvane-dev || fail "orvane-dev.pc not found by pkg-config"

# The ACS settings an integrator writes before the first start.
build_acs() {
  mkdir -p "$work/acs/log"
  "$build/bin/test-acs" --port 0 --path /acs --port-file "$work/acs/port" --log "$work/acs/log" \
    --sessions 1 --quiet --auth digest --user cpe-7 --pass "$acs_pass" > "$work/acs/acs.out" 2>&1 &
  acs_pid=$!
  wait_until 10 test -s "$work/acs/port" || fail "the test ACS did not start"
}
acs_pass="pw-$RANDOM-secret"
build_acs
url="http://127.0.0.1:$(cat "$work/acs/port")/acs"
sed -i -e "s|^ORVANE_ACS_URL=.*|ORVANE_ACS_URL=\"$url\"|" \
       -e 's|^ORVANE_ACS_USERNAME=.*|ORVANE_ACS_USERNAME="cpe-7"|' \
       -e "s|^ORVANE_ACS_PASSWORD=.*|ORVANE_ACS_PASSWORD=\"$acs_pass\"|" \
       -e 's|^ORVANE_CR_USERNAME=.*|ORVANE_CR_USERNAME="acs-cr"|' \
       -e "s|^ORVANE_CR_PASSWORD=.*|ORVANE_CR_PASSWORD=\"cr-$acs_pass\"|" "$root/etc/default/orvane"
in_root /etc/init.d/orvane start > "$work/init-start.log" 2>&1 || { cat "$work/init-start.log"; fail "init script start"; }
wait_until 60 sh -c "! kill -0 $acs_pid 2>/dev/null" ||
  fail "no session with the installed service: $(tail -20 "$root/var/log/orvane/cpe.log" 2>/dev/null)"
wait "$acs_pid" || fail "the test ACS's session did not complete"
log=$work/acs/log/session-001.log
grep -q "<EventCode>1 BOOT</EventCode>" "$log" && grep -q "<EventCode>0 BOOTSTRAP</EventCode>" "$log" ||
  fail "no Inform with 1 BOOT and 0 BOOTSTRAP"
[ -s "$root/var/log/orvane/cpe.log" ] || fail "no /var/log/orvane/cpe.log"
[ "$(in_root env TAVEL_DIR=/var/lib/tavel tavel get 300005 --text)" = "$url" ] ||
  fail "the ACS URL is not in the store"
[ "$(in_root env TAVEL_DIR=/var/lib/tavel tavel get 300012 --text)" = acs-cr ] ||
  fail "the connection request user name is not in the store"
in_root /etc/init.d/orvane status > /dev/null || fail "init script status: not running"
pid=$(cat "$root/run/orvane.pid")
[ "$(readlink "/proc/$pid/exe")" = "$root/usr/sbin/orvane" ] ||
  [ "$(readlink "/proc/$pid/exe")" = /usr/sbin/orvane ] || fail "pid $pid is not the agent"
if tr '\0' '\n' < "/proc/$pid/cmdline" | grep -q "$acs_pass" ||
   tr '\0' '\n' < "/proc/$pid/environ" | grep -q "$acs_pass"; then
  fail "a password stands in the agent's command line or environment"
fi
in_root /etc/init.d/orvane stop > /dev/null
! kill -0 "$pid" 2>/dev/null || fail "init script stop left the agent running"
in_root /etc/init.d/orvane status > /dev/null && fail "status says running after stop"

installed=$(in_root dpkg -L orvane orvane-dev | sort -u)
in_root dpkg --purge orvane-dev orvane > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
rm -f "$root"/tmp/orvane*.deb
while IFS= read -r f; do
  [ -n "$f" ] && [ ! -d "$root$f" ] && [ -e "$root$f" ] && fail "$f left after purge"
done <<< "$installed"
# What changed in the root meanwhile, dpkg's own records aside.
after=$(cd "$ovl/upper" && find . \( -type f -o -type l -o -type c \) | LC_ALL=C sort)
left=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") |
       grep -vE '^\./var/(lib/dpkg|log/(dpkg|alternatives)\.log|cache/debconf|cache/ldconfig|lib/systemd/deb-systemd-helper)' |
       grep -vE '^\./etc/ld\.so\.cache$' || true)
[ -z "$left" ] || fail "left behind after purge:
$left"
# A removal of one of the machine's own files shows as a whiteout (a
# character device in the upper layer) that was not there before.
whiteouts() { (cd "$ovl/upper" && find . -type c | LC_ALL=C sort); }
removed=$(comm -13 <(printf '%s\n' "$whiteouts_before") <(whiteouts) | grep -vE '^\./var/lib/dpkg/' || true)
[ -z "$removed" ] || fail "files of the machine's root removed: $removed"
