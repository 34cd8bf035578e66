#!/usr/bin/env bash
# cmake --install of the build into a scratch DESTDIR, component by
# component: each component holds just its files, at the paths the agent
# uses by default; nothing installed names the build or source tree; the
# SDK's pkg-config file says what a device library is built with; and the
# installed agent, started from the installed files, informs the test ACS.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
. "$src/tests/package/lib.sh"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || fail "the build's prefix is $prefix, not /usr (configure with -DCMAKE_INSTALL_PREFIX=/usr)"
lib=usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

# Every component's files (directories aside), as the package takes them.
declare -A expect
expect[agent]="etc/Orvane/conf/param.xml
etc/Orvane/conf/param_tr181.xml
etc/default/orvane
etc/init.d/orvane
lib/systemd/system/orvane.service
usr/libexec/orvane/orvane-run
usr/sbin/orvane
usr/sbin/orvane-notify"
expect[sdk]="usr/include/orvane/dev_iface.h
usr/include/orvane/tavel.h
$lib/libtavel.so
$lib/pkgconfig/orvane-dev.pc"
expect[platform]="etc/dhcp/dhclient-exit-hooks.d/orvane
lib/libdev.so
usr/libexec/orvane/orvane-dhcp-acs
usr/libexec/orvane/udhcpc.script
usr/bin/tavel
$lib/libtavel.so.1
$lib/libtavel.so.1.0.0
usr/sbin/ethcmd"
expect[tools]="usr/bin/test-acs"

for c in agent sdk platform tools; do
  d=$work/$c
  DESTDIR=$d cmake --install "$build" --component "$c" > "$work/$c.log"
  got=$(cd "$d" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  want=$(printf '%s\n' "${expect[$c]}" | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "component $c installs
$got
instead of
$want"
done
for dir in etc/Orvane/diagnostics etc/Orvane/cert; do
  [ -d "$work/agent/$dir" ] || fail "agent: no $dir"
done
[ "$(stat -c %a "$work/agent/etc/default/orvane")" = 600 ] ||
  fail "etc/default/orvane (passwords) is mode $(stat -c %a "$work/agent/etc/default/orvane")"
[ "$(readlink "$work/sdk/$lib/libtavel.so")" = libtavel.so.1 ] || fail "libtavel.so does not link to libtavel.so.1"

# Nothing refers to the build or the source tree: no run path, no path in a
# script, unit or pkg-config file; stripped (as a package ships them) no
# byte of either path at all.
for c in agent sdk platform tools; do
  while IFS= read -r f; do
    if file -b "$f" | grep -q ELF; then
      if readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -qE "$build|$src"; then
        fail "$f has a run path into the build: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"
      fi
    elif grep -qE "$build|$src" "$f"; then
      fail "$f names the build or source tree: $(grep -E "$build|$src" "$f" | head -3)"
    fi
  done < <(find "$work/$c" -type f)
done
DESTDIR=$work/stripped cmake --install "$build" --strip > "$work/stripped.log"
if grep -rlE "$build|$src" "$work/stripped"; then
  fail "stripped files still name the build or source tree"
fi

# The SDK's link name leads to the store library of the platform component,
# as orvane-dev depends on orvane.
cp -a "$work/platform/." "$work/sdk/"
# The SDK's pkg-config file (seen through the scratch root, as a cross
# build sees a sysroot: every path variable carries it).
export PKG_CONFIG_LIBDIR=$work/sdk/$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$work/sdk
[ "$(pkg-config --modversion orvane-dev)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "orvane-dev.pc: version $(pkg-config --modversion orvane-dev)"
abi=$(sed -n 's/^#define ORVANE_DEV_ABI_VERSION \([0-9]*\)$/\1/p' "$work/sdk/usr/include/orvane/dev_iface.h")
[ -n "$abi" ] && [ "$(pkg-config --variable=abi_version orvane-dev)" = "$abi" ] ||
  fail "orvane-dev.pc: abi_version $(pkg-config --variable=abi_version orvane-dev), header $abi"
[ "$(pkg-config --variable=libdevdir orvane-dev)" = "$work/sdk/lib" ] || fail "libdevdir"
[ "$(pkg-config --variable=confdir orvane-dev)" = "$work/sdk/etc/Orvane/conf" ] || fail "confdir"
# Both headers compile alone, as a C++ device library includes them.
printf '#include <dev_iface.h>\n#include <tavel.h>\nint main() { return DEV_OK + ORVANE_DEV_ABI_VERSION - %s; }\n' "$abi" > "$work/probe.cpp"
c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags orvane-dev) "$work/probe.cpp" \
  -o "$work/probe" $(pkg-config --libs orvane-dev) ||
  fail "a program built with pkg-config --cflags --libs orvane-dev does not build"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

# The installed agent, device library and store from the installed files
# alone: a session with the test ACS.
root=$work/root
mkdir -p "$root"
for c in agent platform; do cp -a "$work/$c/." "$root/"; done
mkdir -p "$root/var/lib/tavel" "$root/var/log/orvane" "$root/diag"
start_acs "$work/acs"
export LD_LIBRARY_PATH=$root/$lib TAVEL_DIR=$root/var/lib/tavel ORVANE_LIBDEV=$root/lib/libdev.so \
       ORVANE_DIAG_DIR=$root/diag/ ORVANE_MQ_PATH=$root/etc/Orvane/conf/param.xml \
       ORVANE_SYSCMD_LOG=$work/syscmd.log ORVANE_CLI_PORT=0
printf '%s\n' "$acs_url" | "$root/usr/bin/tavel" set 300005 --text-stdin
"$root/usr/sbin/orvane" -F "$root/etc/Orvane/conf/" -P "$root/var/log/orvane/" -M 1 -L 4 \
  > "$work/agent.out" 2>&1 &
pids+=($!)
acs_session_done 60 || fail "no session with the installed agent: $(tail -20 "$root/var/log/orvane/cpe.log")"
informed "$work/acs" "1 BOOT" "0 BOOTSTRAP" || fail "no Inform with 1 BOOT and 0 BOOTSTRAP"
echo "install_test: components, paths, pkg-config and a session of the installed agent: ok"
