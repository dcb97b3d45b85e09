#!/usr/bin/env bash
# Builds and runs every test: the plain build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build, the 32-bit
# big-endian PowerPC build under emulation, the fuzz smoke runs, and the
# Debian packages (both architectures, and the service on a clean Debian
# root under systemd in a container).
# Usage: scripts/test.sh [--verbose] [stage...]
#   stages: plain asan tsan ppc fuzz packages (all six when none is named)
#   --verbose  the builds' and tests' own output on the terminal too
# Every stage runs even when an earlier one fails. Each says one line as it
# starts and one as it ends (its number of six, its counts, its time); the
# builds' and tests' own output goes to build/test-logs/STAGE.log. A table
# of the stages closes the run, then the line "N passed, N failed"; the
# exit status is 1 when any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${KXMR_JOBS:-$(nproc)}
verbose=0
stages=()
for arg; do
  case $arg in
    --verbose|-v) verbose=1 ;;
    *) stages+=("$arg") ;;
  esac
done
# A fresh machine gets what the build needs first (skip with KXMR_NO_INSTALL=1).
if [ "${KXMR_NO_INSTALL:-0}" != 1 ]; then scripts/install-deps.sh || exit 1; fi
all_stages=(plain asan tsan ppc fuzz packages)
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
logdir=build/test-logs
mkdir -p "$logdir"

# The soak runs' counts (lookups, wrong answers, hangs, switches, updates):
# ctest shows a test's output only when it fails, and these are wanted in
# every run. The copy runs measure the window of a change made by hand,
# outside the update path: their counts are measurements, not failures.
soak_counts() {  # build-dir
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /^soak: / && name ~ /^soak_copy/ { print name " (measured, never a failure): " substr($0, 7); next }
       /^soak: / && name ~ /^soak_/ { print name ": " substr($0, 7) }' "$log"
}

build() {  # build-dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
}

# container_test SECONDS NAME SCRIPT: one test of the packages on a Debian
# root; exit status 77 is a skip, said as such.
container_test() {
  local status=0
  timeout "$1" "$3" || status=$?
  case $status in
    0) echo "1 passed, 0 failed: $2" ;;
    77) echo "$2 skipped" ;;
    *) echo "0 passed, 1 failed: $2"; return 1 ;;
  esac
}

# stage_run NAME: runs one stage, its output also in build/test-logs/NAME.log.
stage_run() {
  case $1 in
    plain)
      build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXMR_BUILD_BENCH=ON || return 1
      ctest --test-dir build/plain --output-on-failure -j "$jobs"; local rc=$?
      soak_counts build/plain; return $rc ;;
    asan)
      build build/asan -DCMAKE_BUILD_TYPE=Debug -DKXMR_SANITIZE=address || return 1
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build/asan --output-on-failure -j "$jobs"; local rc=$?
      soak_counts build/asan; return $rc ;;
    tsan)
      build build/tsan -DCMAKE_BUILD_TYPE=Debug -DKXMR_SANITIZE=thread -DKXMR_BUILD_TOOLS=OFF || return 1
      TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads; local rc=$?
      soak_counts build/tsan; return $rc ;;
    ppc)
      scripts/ppc-test.sh; local rc=$?
      soak_counts "${KXMR_PPC_BUILD_DIR:-build/ppc}"; return $rc ;;
    fuzz)
      scripts/fuzz.sh smoke ;;
    packages)
      # Both architectures' packages, then the system test and the fleet
      # test (at most 10 and 15 minutes; each skips, saying why, where no
      # root or container can be had).
      local rc=0
      scripts/package.sh amd64 || rc=1
      scripts/package.sh powerpc || rc=1
      tests/packaging/packages_test.sh || rc=1
      container_test 600 "system test" tests/packaging/system_test.sh || rc=1
      container_test 900 "fleet test" tests/packaging/fleet_test.sh || rc=1
      return $rc ;;
    *) echo "unknown stage: $1" >&2; return 2 ;;
  esac
}

# counts LOG: "tests passed failed" from a stage's log: ctest's summary
# lines, the package tests' "N passed, N failed" lines, one test per fuzz
# target.
counts() {
  awk '
    /tests passed, [0-9]+ tests? failed out of [0-9]+/ {
      for (i = 1; i <= NF; i++) if ($i == "out" && $(i+1) == "of") t += $(i+2)
      for (i = 1; i <= NF; i++) if ($(i+1) ~ /^tests?$/ && $(i+2) == "failed") f += $i
      next }
    /^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed/ {
      line = $0; sub(/^[A-Za-z]+: /, "", line); split(line, w, /[ ,]+/)
      t += w[1] + w[3]; f += w[3] }
    /^--- [a-z_0-9]+: fuzzing for / { t++ }
    /^fuzz: [a-z_0-9]+ FAILED on a regression input/ { t++; f++ }
    /^fuzz: [a-z_0-9]+ FAILED; the input/ { f++ }
    END { printf "%d %d %d\n", t, t - f, f }' "$1"
}

number() {  # stage: its place among the six
  local i
  for i in "${!all_stages[@]}"; do [ "${all_stages[$i]}" != "$1" ] || { echo $((i + 1)); return; }; done
  echo "?"
}
elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

declare -A tests passed failed minutes status
any_failed=0
for stage in "${stages[@]}"; do
  n=$(number "$stage")
  log=$logdir/$stage.log
  start=$(date +%s)
  echo "stage $n of 6, $stage: started at $(date +%H:%M:%S) (output in $log)"
  if [ $verbose = 1 ]; then
    stage_run "$stage" 2>&1 | tee "$log"; rc=${PIPESTATUS[0]}
  else
    stage_run "$stage" >"$log" 2>&1; rc=$?
  fi
  end=$(date +%s)
  read -r t p f < <(counts "$log")
  # A stage that failed before any test ran counts as one failed test.
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then t=$((t + 1)); f=1; fi
  tests[$stage]=$t passed[$stage]=$((t - f)) failed[$stage]=$f
  minutes[$stage]=$(awk -v s=$((end - start)) 'BEGIN { printf "%.1f", s / 60 }')
  status[$stage]=$([ "$rc" = 0 ] && echo ok || echo FAILED)
  [ "$rc" = 0 ] || any_failed=1
  if [ $verbose = 0 ]; then
    # The soak runs' headline counts, and what failed.
    grep -E '^soak_[a-z_]+( \(measured, never a failure\))?: (lookups [0-9]|copies followed by)' "$log" | sed 's/^/  /'
    if [ "$rc" != 0 ]; then
      # Its failure lines, or else the end of its log.
      { grep -E 'FAIL|Failed|\*\*\*|error:|Error |The following tests FAILED' "$log" || tail -10 "$log"; } |
        head -20 | sed 's/^/  /'
    fi
  fi
  echo "stage $n of 6, $stage: ${status[$stage]}, ${tests[$stage]} tests, ${passed[$stage]} passed," \
       "${failed[$stage]} failed, in $(elapsed $((end - start)))"
done

echo
printf '%-10s %7s %7s %7s %8s  %s\n' stage tests passed failed minutes result
total_t=0 total_p=0 total_f=0 total_s=0
for stage in "${stages[@]}"; do
  printf '%-10s %7d %7d %7d %8s  %s\n' "$stage" "${tests[$stage]}" "${passed[$stage]}" "${failed[$stage]}" \
    "${minutes[$stage]}" "${status[$stage]}"
  total_t=$((total_t + tests[$stage])) total_p=$((total_p + passed[$stage])) total_f=$((total_f + failed[$stage]))
done
echo "Logs: $logdir/STAGE.log"
echo "$total_p passed, $total_f failed"
exit $any_failed
