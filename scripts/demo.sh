#!/usr/bin/env bash
# The demo: installs what the build needs when it is missing, builds the
# library and msgreg in build/demo, compiles the bundled sample registry and
# asks it a few questions. Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --minimal

build=build/demo
echo "=== building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKXMR_BUILD_TOOLS=ON -DKXMR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
msgreg=$build/tools/msgreg
registry=$build/demo-registry

step() { printf '\n=== %s\n' "$1"; }
show() {
  printf '$ msgreg %s\n' "$*"
  "$msgreg" "$@"
}

step "compiling the sample registry (six locales) into $registry"
show compile -o "$registry" samples/sources/en.json samples/sources/zh.json samples/sources/fr.json \
  samples/sources/de.json samples/sources/ja.json samples/sources/es.json
show validate "$registry"/mrmessages-*.bin

step "a message with arguments, in English, French and Japanese"
show --registry "$registry" message DSK1001 sda 4
show --registry "$registry" --locale fr message DSK1001 sda 4
show --registry "$registry" --locale ja message DSK1001 sda 4

step "a content record: every field of a message"
show --registry "$registry" content FAN1001 fan2 800 1200
show --registry "$registry" content --numbers FAN1001 fan2 800 1200

step "the list of categories (English and German)"
show --registry "$registry" values cat
show --registry "$registry" --locale de values cat

step "a locale without a messages file falls back to English"
partial=$(mktemp -d)
trap 'rm -rf "$partial"' EXIT
cp "$registry"/*.bin "$partial"/
rm "$partial"/mrmessages-es.bin
echo "(a copy of the registry without mrmessages-es.bin; --log warn shows the library's own lines)"
show --registry "$partial" --locale es --log warn message PSU1001 PSU2
echo "(the Spanish string and numeric maps are still there:)"
show --registry "$partial" --locale es category 3

step "done"
echo "msgreg is $msgreg; see docs/tools.md for the source format and every command."
