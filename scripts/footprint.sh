#!/usr/bin/env bash
# The device's flash footprint of the MIPS build (a benchmark, not a test):
# the stripped size of every shipped file, the C library files the device
# must have beside them, and the totals.
#
#   bash scripts/footprint.sh [MIPS_BUILD_DIR]    (default build-mips; made
#                                                  by scripts/mips.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-mips}
strip=${MIPS_STRIP:-mips-linux-gnu-strip}
readelf=${MIPS_READELF:-mips-linux-gnu-readelf}
[ -x "$out/bin/orvane" ] || { echo "footprint: no MIPS build in $out (bash scripts/mips.sh)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name, file: what ships on the device; the store, the device library,
# ethcmd and the store tool are the host's stand-ins, which a device brings
# of its own.
files=(
  "orvane:bin/orvane"
  "orvane-notify:bin/orvane-notify"
  "libtavel.so (store stand-in):lib/libtavel.so.1"
  "libdev.so (host device library):lib/libdev.so"
  "portbind:bin/portbind"
  "ethcmd (stand-in):bin/ethcmd"
  "tavel (store tool):bin/tavel"
  "orvane-dhcp-acs:bin/orvane-dhcp-acs"
)
printf '%-34s %10s  %s\n' "file" "bytes" "needs (besides the C library)"
total=0 agent=0 ours=0
needed=()
for entry in "${files[@]}"; do
  name=${entry%%:*} file=$out/${entry#*:}
  [ -f "$file" ] || continue
  cp -L "$file" "$tmp/f"
  "$strip" --strip-all "$tmp/f"
  size=$(stat -c %s "$tmp/f")
  libs=$("$readelf" -d "$tmp/f" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  printf '%-34s %10d  %s\n' "$name" "$size" "$libs"
  total=$((total + size))
  case "$name" in
    orvane) agent=$size ours=$((ours + size)) ;;
    orvane-notify | portbind | orvane-dhcp-acs) ours=$((ours + size)) ;;
  esac
  needed+=($libs)
done
echo
printf '%-34s %10d  (%d KiB; the goal is at most 1024 KiB)\n' "orvane alone" "$agent" $((agent / 1024))
printf '%-34s %10d  (orvane, orvane-notify, portbind, orvane-dhcp-acs)\n' "the project's programs" "$ours"
printf '%-34s %10d  (with the host stand-ins a device replaces)\n' "all of the above" "$total"
echo
echo "C library files the programs need (from the target's sysroot):"
sysroot=${MIPS_SYSROOT:-/usr/mips-linux-gnu}
for lib in $(printf '%s\n' "${needed[@]}" | sort -u); do
  case "$lib" in libtavel.so.1 | libdev.so) continue ;; esac
  f=$sysroot/lib/$lib
  if [ -e "$f" ]; then
    printf '  %-30s %10d  (glibc of the Debian cross toolchain, unstripped)\n' "$lib" "$(stat -L -c %s "$f")"
  else
    printf '  %-30s %10s\n' "$lib" "?"
  fi
done
