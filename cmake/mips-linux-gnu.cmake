# Cross build for the gateway's big-endian MIPS32r2 with Debian's
# g++-mips-linux-gnu; programs and tests run under qemu-user.
#
#   MIPS_DEPS_PREFIX  where scripts/mips.sh installed Mini-XML built for the
#                     target (lib/libmxml.a, include/mxml.h, lib/pkgconfig)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
# 64-bit file offsets and inode numbers: without them a 32-bit program's
# readdir ends early (EOVERFLOW) on a file system with large directory
# offsets, and the store would look empty to its lister.
#
# Small flash: every function and datum in a section of its own, so that
# the linker drops what nothing uses (--gc-sections), and the C++ runtime
# linked into each program and library (the target's C library comes
# without libstdc++: nothing but the C library is needed beside the
# shipped files). The runtime's symbols stay private to each (--exclude-libs):
# the agent exports only its own to the device library. scripts/mips.sh
# builds MinSizeRel (-Os).
# At -Os gcc guesses at snprintf truncations it does not guess at -O2 (every
# such copy is bounded by its field): shown, not fatal.
set(small_cc "-ffunction-sections -fdata-sections -Wno-error=format-truncation")
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64 ${small_cc}")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64 ${small_cc}")
set(small_link "-static-libstdc++ -static-libgcc -Wl,--gc-sections")
string(APPEND small_link " -Wl,--exclude-libs,libstdc++.a:libsupc++.a:libgcc.a:libgcc_eh.a")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${small_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${small_link}")

set(MIPS_SYSROOT /usr/mips-linux-gnu CACHE PATH "target libraries for the emulator")
set(CMAKE_FIND_ROOT_PATH ${MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery run every target program through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L ${MIPS_SYSROOT})

# Mini-XML for the target: pkg-config sees only the target's .pc file, never
# the host's.
if(DEFINED ENV{MIPS_DEPS_PREFIX})
  set(MIPS_DEPS_PREFIX $ENV{MIPS_DEPS_PREFIX})
endif()
if(MIPS_DEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${MIPS_DEPS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  list(APPEND CMAKE_FIND_ROOT_PATH ${MIPS_DEPS_PREFIX})
endif()
