# Cross build for the first deployment: 32-bit big-endian PowerPC Linux, with
# Debian's powerpc-linux-gnu cross compiler, and every test program run under
# qemu-user.
#
#   cmake -S . -B build/ppc -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc.cmake -DKXMR_BUILD_BENCH=OFF
#   ctest --test-dir build/ppc
#
# Packages: g++-powerpc-linux-gnu, qemu-user (scripts/install-deps.sh).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(KXMR_PPC_TRIPLE powerpc-linux-gnu)
set(KXMR_PPC_SYSROOT /usr/${KXMR_PPC_TRIPLE})

set(CMAKE_C_COMPILER ${KXMR_PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KXMR_PPC_TRIPLE}-g++)

# 64-bit file offsets, inode numbers and directory cookies in every program
# of the 32-bit build: without them readdir and stat fail with EOVERFLOW on
# a filesystem whose values do not fit 32 bits (ext4 directories seen from
# qemu-user, large filesystems on the target), and tools such as the cache
# service's reload would find no files in a directory.
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")

# pkg-config looks at the target's package files only: the host's would
# offer host libraries (libsystemd) that the target cannot link.
set(ENV{PKG_CONFIG_LIBDIR} "${KXMR_PPC_SYSROOT}/lib/pkgconfig:/usr/lib/${KXMR_PPC_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs every test command that names a target through the emulator;
# -L lets the emulated dynamic loader find the target's libc and libstdc++.
find_program(KXMR_QEMU_PPC qemu-ppc)
if(KXMR_QEMU_PPC)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KXMR_QEMU_PPC} -L ${KXMR_PPC_SYSROOT})
endif()

# Header-only host packages usable for the target: nlohmann-json. Its package
# files are mirrored into a prefix of the build tree whose include directory
# holds only nlohmann/, so the target build never sees the host's /usr/include.
set(KXMR_PPC_DEPS "")
if(NOT CMAKE_IN_TRY_COMPILE AND EXISTS /usr/include/nlohmann/json.hpp
   AND EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake)
  set(KXMR_PPC_DEPS ${CMAKE_BINARY_DIR}/target-deps)
  if(NOT EXISTS ${KXMR_PPC_DEPS}/include/nlohmann)
    file(MAKE_DIRECTORY ${KXMR_PPC_DEPS}/include ${KXMR_PPC_DEPS}/share/cmake)
    file(CREATE_LINK /usr/include/nlohmann ${KXMR_PPC_DEPS}/include/nlohmann SYMBOLIC)
    file(COPY /usr/share/cmake/nlohmann_json DESTINATION ${KXMR_PPC_DEPS}/share/cmake)
  endif()
endif()

# Libraries and headers come from the target's tree only (so the host's
# GoogleTest is not picked up: tests/CMakeLists.txt builds it from source);
# programs run at build time come from the host.
set(CMAKE_FIND_ROOT_PATH ${KXMR_PPC_SYSROOT} ${KXMR_PPC_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks in the target's tree only: a library found through the
# host's .pc files (libsystemd, say) cannot be linked into target programs,
# and optional dependencies are then simply absent.
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/${KXMR_PPC_TRIPLE}/pkgconfig:${KXMR_PPC_SYSROOT}/lib/pkgconfig:${KXMR_PPC_SYSROOT}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
