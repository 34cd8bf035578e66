#!/usr/bin/env bash
# The gateway's own byte order: builds orvane, the host device library, the
# configuration store, portbind and their unit tests for big-endian MIPS32r2
# with Debian's cross compiler, runs the unit tests under qemu-user, then
# holds one whole CWMP session of the MIPS agent against the host's test ACS
# and compares the record files it wrote with the host agent's, byte for
# byte (tests/cross/session_compare.sh).
#
# Mini-XML for the target is built from Debian's own source package, fetched
# with apt-get source through a private package list (the machine's apt
# sources are left as they are).
#
#   MIPS_BUILD_DIR  the cross build (default build-mips)
#   HOST_BUILD_DIR  the host build holding test-acs and the host agent
#                   (default build; built here when missing)
#   MIPS_STEP       build (tools, libraries, cross build), test (unit tests
#                   and the session comparison) or all (default)
#   BUILD_JOBS      compile jobs (default the number of cores)
#
# The cross build is the device's: size-optimised, with its C++ runtime
# linked in (cmake/mips-linux-gnu.cmake); scripts/footprint.sh prints the
# stripped sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/${MIPS_BUILD_DIR:-build-mips}
host=$root/${HOST_BUILD_DIR:-build}
deps=$out/deps
sysroot=/usr/mips-linux-gnu
jobs=${BUILD_JOBS:-$(nproc)}
step=${MIPS_STEP:-all}
started=$(date +%s)
mkdir -p "$out"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ "$step" = test ]; then
  # the build step skipped (and said why) or failed; nothing to test
  if [ ! -x "$out/bin/orvane" ]; then
    echo "mips: SKIPPED: no cross build in $out (see the build step)" >&2
    exit 0
  fi
fi
if [ "$step" != test ]; then
# ---- tools -----------------------------------------------------------------
pkgs=(g++-mips-linux-gnu qemu-user dpkg-dev pkg-config cmake make file diffutils
      libgtest-dev libgmock-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "mips: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# ---- can this machine run qemu-user? ---------------------------------------
probe=$out/probe
printf 'int main(void) { unsigned x = 1; return *(unsigned char *)&x; }\n' > "$probe.c"
mips-linux-gnu-gcc -march=mips32r2 -o "$probe" "$probe.c"
set +e
qemu-mips -L "$sysroot" "$probe" 2>"$probe.err"
rc=$?
set -e
if [ $rc -eq 1 ]; then
  echo "mips: SKIPPED: a little-endian answer from the MIPS probe; this qemu-mips does not emulate the target" >&2
  exit 0
elif [ $rc -ne 0 ]; then
  echo "mips: SKIPPED: this machine cannot run qemu-user programs ($(head -c 300 "$probe.err"))" >&2
  exit 0
fi
echo "mips: qemu-mips runs big-endian MIPS32r2 programs"

# ---- Mini-XML and mbed TLS for the target from Debian's source packages -----
# A private package list holding the machine's own Debian sources as source
# entries (the machine's apt sources are left as they are).
apt=$out/apt
A=()
source_list() {
  ((${#A[@]})) && return 0
  rm -rf "$apt"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
  local found=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$apt/parts/$(basename "$f")"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb(-src)? /deb-src /p' /etc/apt/sources.list > "$apt/parts/list.list"
    [ -s "$apt/parts/list.list" ] && found=1
  fi
  [ $found -eq 1 ] || { echo "mips: no Debian package sources configured" >&2; exit 1; }
  A=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/parts"
     -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
  apt-get "${A[@]}" update -qq
}
# Fetches Debian's source package $1 into $out/$1-src; sets src to its tree.
fetch_source() {
  local pkg=$1 dir=$out/$1-src
  rm -rf "$dir" && mkdir -p "$dir"
  echo "mips: fetching Debian's $pkg source package"
  (cd "$dir" && apt-get "${A[@]}" source -qq "$pkg" >/dev/null)
  src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -1)
  [ -n "$src" ] || { echo "mips: apt-get source $pkg gave no source tree" >&2; exit 1; }
}
cc=(mips-linux-gnu-gcc)
command -v ccache >/dev/null && cc=(ccache mips-linux-gnu-gcc)

if [ ! -f "$deps/lib/libmxml.a" ]; then
  source_list
  fetch_source mxml
  echo "mips: building $(basename "$src") for mips-linux-gnu"
  (cd "$src" &&
   ./configure --host=mips-linux-gnu --disable-shared --prefix="$deps" \
     CFLAGS="-Os -march=mips32r2 -fPIC -ffunction-sections -fdata-sections" >/dev/null &&
   make -j"$jobs" libmxml.a >/dev/null)
  mkdir -p "$deps/lib/pkgconfig" "$deps/include"
  cp "$src/mxml.h" "$deps/include/"
  cp "$src/libmxml.a" "$deps/lib/"
  version=$(sed -n 's/^Version: *//p' "$src/mxml.pc" 2>/dev/null || true)
  cat > "$deps/lib/pkgconfig/mxml.pc" <<EOF
prefix=$deps
Name: Mini-XML
Description: Lightweight XML support library (mips-linux-gnu, static)
Version: ${version:-3}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lmxml -lpthread
EOF
fi

# The agent's https: the same mbed TLS as the host's, with Debian's own
# configuration (the source package's patches applied).
if [ ! -f "$deps/lib/libmbedcrypto.a" ]; then
  source_list
  fetch_source mbedtls
  echo "mips: building $(basename "$src") for mips-linux-gnu"
  make -C "$src/library" -j"$jobs" CC="${cc[*]}" AR=mips-linux-gnu-ar \
    CFLAGS="-Os -march=mips32r2 -fPIC -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64" \
    libmbedtls.a libmbedx509.a libmbedcrypto.a >/dev/null
  mkdir -p "$deps/lib" "$deps/include"
  cp "$src"/library/libmbed{tls,x509,crypto}.a "$deps/lib/"
  cp -r "$src/include/mbedtls" "$deps/include/"
  if [ -d "$src/include/psa" ]; then cp -r "$src/include/psa" "$deps/include/"; fi
fi

# ---- the cross build and its unit tests under emulation -----------------------
MIPS_DEPS_PREFIX=$deps cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips-linux-gnu.cmake" -DMIPS_DEPS_PREFIX="$deps" \
  -DGTEST_SOURCE_DIR=/usr/src/googletest "${launcher[@]}" >/dev/null
nice -n 10 cmake --build "$out" -j"$jobs"
file "$out/bin/orvane" | grep -q 'MSB.*MIPS' ||
  { echo "mips: $out/bin/orvane is no big-endian MIPS program" >&2; exit 1; }
echo "mips: cross build done in $(($(date +%s) - started)) s"
fi
[ "$step" = build ] && exit 0
echo "mips: unit tests under qemu-mips"
# the emulated tests mostly wait on the emulator's start-up: more than one
# per core
(cd "$out" && ctest --output-on-failure -j"${TEST_JOBS:-$((jobs * 2))}")

# ---- one whole session, MIPS agent against the host's test ACS ----------------
if [ ! -x "$host/bin/test-acs" ] || [ ! -x "$host/bin/orvane" ] || [ ! -f "$host/lib/libdev.so" ]; then
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build "$host" -j"$jobs" --target orvane dev tavel_tool test-acs
fi
bash tests/cross/session_compare.sh "$host" "$out"
echo "mips: stage done in $(($(date +%s) - started)) s"
