#!/usr/bin/env bash
# Builds the library, the platform stand-ins and every test for 32-bit
# big-endian PowerPC with Debian's cross compiler, and runs all tests under
# qemu-user. Usage: scripts/ppc-test.sh [ctest args...]
#   KXMR_PPC_BUILD_DIR  build directory (default build/ppc)
#   KXMR_JOBS           parallel jobs (default: number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${KXMR_PPC_BUILD_DIR:-build/ppc}
jobs=${KXMR_JOBS:-$(nproc)}

for tool in powerpc-linux-gnu-g++ qemu-ppc; do
  command -v "$tool" >/dev/null || { echo "ppc-test: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-powerpc.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXMR_BUILD_TESTS=ON -DKXMR_BUILD_TOOLS=ON -DKXMR_BUILD_BENCH=OFF
cmake --build "$dir" -j "$jobs"

# A test that starts another program of the build runs it through this
# emulator prefix (the machine may have no binfmt handler for PowerPC).
export KXMR_TEST_EMULATOR="qemu-ppc -L /usr/powerpc-linux-gnu"
export QEMU_LD_PREFIX=/usr/powerpc-linux-gnu

# Emulation is slower: give each test more time than natively.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
