#!/usr/bin/env bash
# Builds the Debian packages of one architecture with dpkg-buildpackage from
# debian/ into build/packages/ARCH/ (debian/control lists them: the library,
# the two platform libraries, their -dev packages, msgregcached and
# kxmsgreg-tools).
#
# Usage: scripts/package.sh ARCH     ARCH: amd64 or powerpc (cross-built)
#   KXMR_JOBS           parallel build jobs (default: number of processors)
#   KXMR_PACKAGE_CHECK  1: run the test suite inside the package build too
#                       (by default the build profile nocheck: the test
#                       stages of scripts/test.sh run it)
#
# It is the same as, in a clean clone,
#   dpkg-buildpackage -b -us -uc                              (amd64)
#   dpkg-buildpackage -a powerpc -d -b -us -uc \
#     --build-profiles=nocheck,pkg.kxmsgreg.nogettextpo        (powerpc)
# run in a copy of the sources, build/packages/ARCH/src/kxmsgreg:
# dpkg-buildpackage writes the packages beside the source tree, and the
# build tree (obj-TRIPLET, kept for the next run, which rebuilds only what
# changed; build/packages/ARCH/tree names it), debian/tmp and the
# packages' directories inside it, so the sources stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case $arch in
  amd64) cross=() profiles=() ;;
  # The cross toolchain has no libgettextpo (debian/control says what the
  # profile leaves out).
  powerpc) cross=(-a powerpc -d) profiles=(pkg.kxmsgreg.nogettextpo)
    export CC=powerpc-linux-gnu-gcc CXX=powerpc-linux-gnu-g++ ;;
  *) echo "usage: scripts/package.sh amd64|powerpc" >&2; exit 2 ;;
esac
for tool in dpkg-buildpackage dh cmake; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
jobs=${KXMR_JOBS:-$(nproc)}
options="parallel=$jobs"
if [ "${KXMR_PACKAGE_CHECK:-0}" != 1 ]; then options="$options nocheck"; profiles+=(nocheck); fi
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

out=$PWD/build/packages/$arch
src=$out/src/kxmsgreg
mkdir -p "$src"
# The copy: the files git knows (the working tree's state, uncommitted
# changes included), or everything but the build trees outside a git
# checkout. Times are kept, so the kept build tree rebuilds only what
# changed; everything else in the copy (debian/tmp, a removed file) goes.
find "$src" -mindepth 1 -maxdepth 1 ! -name "obj-$triplet" -exec rm -rf {} +
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard
else
  find . \( -path ./build -o -path ./.git -o -name 'obj-*' \) -prune -o \( -type f -o -type l \) -printf '%P\0'
fi | while IFS= read -r -d '' f; do
  [ -e "$f" ] || [ -L "$f" ] || continue   # deleted in the working tree
  printf '%s\0' "$f"
done | xargs -0r cp -P -p --parents -t "$src"

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out/src"/*.deb "$out/src"/*.changes "$out/src"/*.buildinfo
prof=$(IFS=,; echo "${profiles[*]}")
log=$out/dpkg-buildpackage.log
echo "package.sh: dpkg-buildpackage ${cross[*]:+${cross[*]} }-b -us -uc${prof:+ --build-profiles=$prof} (DEB_BUILD_OPTIONS=$options) in $src"
if ! (cd "$src" && DEB_BUILD_OPTIONS="$options${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
        dpkg-buildpackage "${cross[@]}" -b -us -uc -nc ${prof:+--build-profiles="$prof"}) >"$log" 2>&1; then
  tail -40 "$log"
  echo "package.sh: dpkg-buildpackage failed for $arch (whole output: $log)" >&2
  exit 1
fi
mv "$out/src"/*.deb "$out/src"/*.changes "$out/src"/*.buildinfo "$out/"
# The build tree, for the package tests (the host programs, the compiled
# sample registry).
rm -rf "$out/tree"
ln -s "src/kxmsgreg/obj-$triplet" "$out/tree"
echo "package.sh: $arch packages in build/packages/$arch:" $(cd "$out" && ls -1 *.deb)
