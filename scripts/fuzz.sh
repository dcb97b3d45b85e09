#!/usr/bin/env bash
# Fuzzes every reader of outside bytes with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer (clang). Usage:
#   scripts/fuzz.sh smoke              each target a few seconds (CI)
#   scripts/fuzz.sh long [SECONDS]     each target SECONDS (default 600), in turn
#   scripts/fuzz.sh run TARGET [SECONDS] [libFuzzer options...]
#   scripts/fuzz.sh seeds              regenerates the committed seed corpora
# The committed seeds (fuzz/corpus/<target>) are read, never written: new
# inputs go to build/fuzz/corpus/<target>, crashes to build/fuzz/artifacts.
# Environment: KXMR_FUZZ_SMOKE_SECONDS (default 6), KXMR_FUZZ_JOBS (parallel
# fuzzing processes per target in long runs, default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build/fuzz
# The library's readers, then the tools' (sources, Redfish registries, PO files).
targets=(file_parse lookup enumeration substitute cache handle json_source redfish_registry po_file)

# Limits of one input. The tools' readers take inputs of up to 256 KB and
# must stay linear: an input that takes seconds or half a gigabyte is a
# finding (the quadratic line counting and path copying they once had
# took minutes and gigabytes on such inputs).
limits() {
  case $1 in
    json_source|redfish_registry|po_file)
      echo -timeout=3 -rss_limit_mb=512 -malloc_limit_mb=256 -max_len=262144 ;;
    *)
      echo -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=4096 -max_len=8192 ;;
  esac
}

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

build() {
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKXMR_SANITIZE=address -DKXMR_BUILD_FUZZ=ON -DKXMR_BUILD_TESTS=OFF -DKXMR_BUILD_TOOLS=ON >/dev/null
  cmake --build "$dir" -j "${KXMR_JOBS:-$(nproc)}"
}

# The PO target writes each input to a file of its own under TMPDIR.
export TMPDIR=$root/$dir/tmp
mkdir -p "$TMPDIR"

# The targets set their own AddressSanitizer defaults (fuzz/harness.cpp).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_one TARGET SECONDS [options...]: first the committed regression inputs
# (each must pass), then fuzzing from the seeds for SECONDS.
fuzz_one() {
  local t=$1 secs=$2; shift 2
  local exe=$dir/fuzz/${t}_fuzz work=$dir/corpus/$t art=$dir/artifacts/$t
  local lim
  read -r -a lim <<<"$(limits "$t")"
  if [ ! -x "$exe" ]; then
    echo "--- $t: not built (its library is missing: a build without libgettextpo has no po_file)"
    return 0
  fi
  mkdir -p "$work" "$art"
  local regress=(fuzz/regress/"$t"/*)
  if [ -e "${regress[0]}" ]; then
    echo "--- $t: ${#regress[@]} regression inputs"
    if ! "$exe" -runs=1 "${lim[@]}" "${regress[@]}" >"$dir/artifacts/$t.regress.log" 2>&1; then
      tail -n 60 "$dir/artifacts/$t.regress.log"
      echo "fuzz: $t FAILED on a regression input (log $dir/artifacts/$t.regress.log)" >&2
      return 1
    fi
  fi
  echo "--- $t: fuzzing for ${secs}s"
  local log=$dir/artifacts/$t.log
  if ! "$exe" -max_total_time="$secs" "${lim[@]}" -print_final_stats=1 -artifact_prefix="$art/" "$@" \
       "$work" fuzz/corpus/"$t" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $t FAILED; the input is in $art/ (log $log)" >&2
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | sed "s/^/$t: /"
}

mode=${1:-smoke}
case $mode in
  smoke)
    build
    secs=${KXMR_FUZZ_SMOKE_SECONDS:-6}
    rc=0
    for t in "${targets[@]}"; do fuzz_one "$t" "$secs" || rc=1; done
    exit $rc ;;
  long)
    build
    secs=${2:-600}
    jobs=${KXMR_FUZZ_JOBS:-1}
    rc=0
    for t in "${targets[@]}"; do
      if [ "$jobs" -gt 1 ]; then
        fuzz_one "$t" "$secs" -fork="$jobs" -ignore_crashes=0 || rc=1
      else
        fuzz_one "$t" "$secs" || rc=1
      fi
    done
    exit $rc ;;
  run)
    [ $# -ge 2 ] || { echo "usage: $0 run TARGET [SECONDS] [options...]" >&2; exit 2; }
    build
    t=$2; secs=${3:-60}; shift $(( $# >= 3 ? 3 : 2 ))
    fuzz_one "$t" "$secs" "$@" ;;
  seeds)
    build
    # The library's seeds are generated; the tools' are hand-written files.
    for t in file_parse lookup enumeration substitute cache handle; do rm -rf "fuzz/corpus/$t"; done
    "$dir/fuzz/kxfuzz_seedgen" fuzz/corpus
    echo "seeds written to fuzz/corpus" ;;
  *) echo "usage: $0 smoke | long [SECONDS] | run TARGET [SECONDS] | seeds" >&2; exit 2 ;;
esac
