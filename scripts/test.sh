#!/usr/bin/env bash
# Builds and runs every test: the plain build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build, the 32-bit
# big-endian PowerPC build under emulation, and the fuzz smoke runs.
# Usage: scripts/test.sh [stage...]   stages: plain asan tsan ppc fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# A fresh machine gets what the build needs first (skip with KXMR_NO_INSTALL=1).
[ "${KXMR_NO_INSTALL:-0}" = 1 ] || scripts/install-deps.sh
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(plain asan tsan ppc fuzz)

run_ctest() {  # build-dir [ctest args]
  local dir=$1; shift
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || rc=$?
  soak_counts "$dir"
  return $rc
}

# The soak runs' counts (lookups, wrong answers, hangs, switches, updates):
# ctest shows a test's output only when it fails, and these are wanted in
# every run.
soak_counts() {  # build-dir
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /^soak: / && name ~ /^soak_/ { print name ": " substr($0, 7) }' "$log"
}

for stage in "${stages[@]}"; do
  echo "=== stage: $stage ==="
  case $stage in
    plain)
      cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXMR_BUILD_BENCH=ON
      cmake --build build/plain -j "$jobs"
      run_ctest build/plain ;;
    asan)
      cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKXMR_SANITIZE=address
      cmake --build build/asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build/asan ;;
    tsan)
      cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKXMR_SANITIZE=thread -DKXMR_BUILD_TOOLS=OFF
      cmake --build build/tsan -j "$jobs"
      TSAN_OPTIONS=halt_on_error=1 run_ctest build/tsan -L threads ;;
    ppc)
      if [ -x scripts/ppc-test.sh ]; then
        rc=0
        scripts/ppc-test.sh || rc=$?
        soak_counts "${KXMR_PPC_BUILD_DIR:-build/ppc}"
        [ $rc = 0 ] || exit $rc
      else
        echo "no PowerPC stage yet"
      fi ;;
    fuzz)
      if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh smoke; else echo "no fuzz stage yet"; fi ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
