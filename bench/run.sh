#!/usr/bin/env bash
# Builds and runs the lookup benchmark, writes its JSON, prints the ratio
# table and draws docs/performance.svg.
#
#   bench/run.sh [repetitions]            # default 15
#   KXMR_BENCH_SIZES=40,1000 bench/run.sh 3
#
# Environment: BUILD (build tree, default build/plain), OUT (JSON file,
# default $BUILD/bench/results.json), PICTURE (default docs/performance.svg),
# MIN_TIME (seconds per repetition, default 0.15), JOBS (build jobs, default 3).
# The repetitions of all benchmarks are interleaved in random order and the
# tables take their medians: the machine may be shared and noisy, so compare
# ratios within one run, not absolute times across runs.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-15}
build=${BUILD:-build/plain}
out=${OUT:-$build/bench/results.json}
picture=${PICTURE:-docs/performance.svg}

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXMR_BUILD_BENCH=ON
fi
cmake --build "$build" -j "${JOBS:-3}" --target kxmr_bench

# bench FILTER JSON: one interleaved run of the benchmarks FILTER names.
bench() {
  "$build/bench/kxmr_bench" \
    --benchmark_filter="$1" \
    --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="${MIN_TIME:-0.15}" \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$2" --benchmark_out_format=json
}

bench "${FILTER:-^(msg|peer|content_wn|listing50|threads|piece)/}" "$out"
# The English cache's thread goal is judged in each of three runs: two more
# of the thread rates it compares.
more=()
for k in 2 3; do
  bench '^threads/(floor_copy|en_cache)/' "${out%.json}-threads$k.json" >/dev/null
  more+=("${out%.json}-threads$k.json")
done
echo
echo "results: $out ${more[*]}"
echo "load at the end: $(cut -d" " -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/ratios.py "$out" --threads="$(IFS=,; echo "${more[*]}")"
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  /usr/bin/python3 bench/plot.py "$out" "$picture" && echo "picture: $picture"
else
  echo "no picture: python3-matplotlib is not installed (apt-get install python3-matplotlib)" >&2
fi
