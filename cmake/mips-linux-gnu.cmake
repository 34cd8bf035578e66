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
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64")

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
