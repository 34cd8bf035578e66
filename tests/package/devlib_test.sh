#!/usr/bin/env bash
# The worked example of the integrator's guide: examples/devlib is built out
# of tree with CMake against the SDK as installed (pkg-config orvane-dev,
# through a scratch root like a sysroot), and the installed agent loads it
# with the example's model: the Inform carries the library's identity, its
# live parameter reads the system, its writable one refuses a bad value
# (9007), takes a good one, keeps it in the store and reads it back.
#
#   devlib_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
. "$src/tests/package/lib.sh"

root=$work/root
for c in agent sdk platform; do
  DESTDIR=$root cmake --install "$build" --component "$c" > /dev/null
done
lib=$root/usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
export PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
cmake -S "$src/examples/devlib" -B "$work/devlib" > "$work/devlib-configure.log" 2>&1 ||
  { cat "$work/devlib-configure.log"; fail "the example does not configure against the installed SDK"; }
cmake --build "$work/devlib" > "$work/devlib-build.log" 2>&1 ||
  { cat "$work/devlib-build.log"; fail "the example does not build"; }
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
grep -q -- "-I$root/usr/include/orvane" "$work/devlib/CMakeCache.txt" ||
  fail "the example was not built with the installed SDK's headers"

conf=$work/conf
mkdir -p "$conf" "$work/store" "$work/diag"
cp "$src/examples/devlib/param.xml" "$conf/"
start_acs "$work/acs" --script "$src/tests/package/devlib.script"
export LD_LIBRARY_PATH=$lib TAVEL_DIR=$work/store ORVANE_LIBDEV=$work/devlib/libexampledev.so \
       ORVANE_DIAG_DIR=$work/diag/ ORVANE_MQ_PATH=$conf/param.xml ORVANE_CLI_PORT=0
printf '%s\n' "$acs_url" | "$root/usr/bin/tavel" set 300005 --text-stdin
"$root/usr/sbin/orvane" -F "$conf/" -M 1 -L 4 > "$work/agent.out" 2>&1 &
pids+=($!)
acs_session_done 60 || fail "no complete session: $(tail -30 "$conf/cpe.log")"
informed "$work/acs" "1 BOOT" "0 BOOTSTRAP" || fail "no Inform with 1 BOOT and 0 BOOTSTRAP"
log=$work/acs/log/session-001.log
grep -q "<Manufacturer>Example Networks</Manufacturer>" "$log" &&
  grep -q "<SerialNumber>EX100-0001</SerialNumber>" "$log" || fail "the Inform does not carry the library's identity"

# The ACS's messages and the agent's answers, one per line, in order.
answers=$(grep -o '<cwmp:GetParameterValuesResponse>.*</cwmp:GetParameterValuesResponse>\|<FaultCode>[0-9]*</FaultCode>\|<cwmp:SetParameterValuesResponse><Status>[0-9]</Status>' "$log")
first=$(sed -n 1p <<< "$answers")
count=$(sed -n 's|.*X_00D0F1_ProcessCount</Name><Value xsi:type="xsd:unsignedInt">\([0-9]*\)</Value>.*|\1|p' <<< "$first")
[ -n "$count" ] && [ "$count" -gt 0 ] || fail "X_00D0F1_ProcessCount: $first"
grep -q 'X_00D0F1_LedMode</Name><Value xsi:type="xsd:string">On</Value>' <<< "$first" ||
  fail "X_00D0F1_LedMode does not read its default: $first"
# The refused value: 9003 (invalid arguments) around the parameter's 9007.
faults=$(sed -n 2,3p <<< "$answers" | tr '\n' ' ')
[ "$faults" = "<FaultCode>9003</FaultCode> <FaultCode>9007</FaultCode> " ] ||
  fail "Purple was not refused with 9007: $answers"
[ "$(sed -n 4p <<< "$answers")" = "<cwmp:SetParameterValuesResponse><Status>0</Status>" ] ||
  fail "Blink was not taken: $answers"
grep -q 'X_00D0F1_LedMode</Name><Value xsi:type="xsd:string">Blink</Value>' <<< "$(sed -n 5p <<< "$answers")" ||
  fail "X_00D0F1_LedMode does not read back Blink: $answers"
# Kept by the library in the store, with the ParameterKey of the set.
[ "$("$root/usr/bin/tavel" get 7d0001 --text)" = Blink ] || fail "the LED mode is not in the store"
[ "$("$root/usr/bin/tavel" get 7d0003 --text)" = led-1 ] || fail "ParameterKey led-1 not stored"
echo "devlib_test: built against the installed SDK, loaded by the installed agent: ok"
