#!/usr/bin/env bash
# Builds the Debian packages for one architecture into build/packages/ARCH/:
#
#   libkxmsgreg9     the library and the two platform libraries (Multi-Arch: same)
#   libkxmsgreg-dev  headers, the unversioned links, pkg-config and CMake files (Multi-Arch: same)
#   msgregcached     the cache service, its unit, sysusers.d and tmpfiles.d entries, manual page
#   kxmsgreg-tools   msgreg with the compiler and the PO files, completion, manual page, sample registry
#
# Usage: scripts/package.sh ARCH     ARCH: amd64 or powerpc (cross-built)
#   KXMR_JOBS  parallel build jobs (default: number of processors)
#
# The tree is configured for /usr with the multiarch library directory; no
# binary stores a search path. Depends are computed by dpkg-shlibdeps
# against the target's libraries: for a cross build, the cross toolchain's
# root /usr/<triplet> and the shlibs of its -cross packages.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case $arch in
  amd64) triplet=x86_64-linux-gnu; toolchain=() ;;
  powerpc) triplet=powerpc-linux-gnu; toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-powerpc.cmake") ;;
  *) echo "usage: scripts/package.sh amd64|powerpc" >&2; exit 2 ;;
esac
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture cmake; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
jobs=${KXMR_JOBS:-$(nproc)}
umask 022
# The same sources give the same files on every architecture (Multi-Arch:
# same packages must agree in their shared files).
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH

out=$PWD/build/packages/$arch
tree=$out/tree
mkdir -p "$out"
stage=$out/stage
cmake -S . -B "$tree" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" -DKXMR_INSTALL_RPATH=OFF \
  -DKXMR_BUILD_TESTS=OFF -DKXMR_BUILD_BENCH=OFF -DKXMR_BUILD_FUZZ=OFF -DKXMR_SANITIZE= >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }
cmake --build "$tree" -j "$jobs"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
release=$(sed -n 's/^KXMR_DEB_RELEASE:STRING=//p' "$tree/CMakeCache.txt")
major=${version%%.*}
debversion=$version-$release
maintainer="libkxmsgreg developers <maintainers@kxmsgreg.example.org>"
lib=libkxmsgreg$major

# Cross builds: dpkg-shlibdeps is told the target architecture and the
# cross toolchain's root /usr/<triplet>/lib, where it finds the target's
# libraries and asks dpkg for the -cross packages' shlibs and symbols; their
# entries name the target's package with its architecture (libc6:powerpc)
# or as the cross package (libgcc-s1-powerpc-cross), which a package of that
# architecture depends on by its plain name.
hostenv=(env DEB_HOST_ARCH="$arch" DEB_HOST_MULTIARCH="$triplet"
         DEB_HOST_GNU_TYPE="$triplet" DEB_HOST_GNU_CPU="${triplet%%-*}")
targetlibs=()
[ "$arch" = "$(dpkg --print-architecture)" ] || targetlibs=(-l"/usr/$triplet/lib")
rm -rf "$stage" "$out"/*.deb
mkdir -p "$stage" "$out/src/debian"
# dpkg-shlibdeps reads the source's control file for the package names.
printf 'Source: kxmsgreg\n\nPackage: %s\nArchitecture: any\n\nPackage: msgregcached\nArchitecture: any\n\nPackage: kxmsgreg-tools\nArchitecture: any\n' \
  "$lib" >"$out/src/debian/control"

# The library package's shlibs: what a program built against any of its
# libraries depends on (also for this build's own programs).
shlibs=$out/shlibs
{
  echo "libkxmsgreg $major $lib (>= $version)"
  echo "libkxsupt 1 $lib (>= $version)"
  echo "libsecurecompat 1 $lib (>= $version)"
} >"$shlibs"

# stage COMPONENT PACKAGE: installs one component into the package's root.
stage() {
  local root=$stage/$2
  DESTDIR="$root" cmake --install "$tree" --component "$1" --strip >/dev/null
  mkdir -p "$root/DEBIAN"
}

# depends PACKAGE: the shared-library dependencies of its ELF files.
depends() {
  local root=$stage/$1 files=() f
  while IFS= read -r -d '' f; do
    if [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then files+=("$f"); fi
  done < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print0)
  [ ${#files[@]} -gt 0 ] || return 0
  local result own=()
  # The library package needs nothing of itself.
  [ "$1" != "$lib" ] || own=(-x"$lib")
  result=$(cd "$out/src" && "${hostenv[@]}" dpkg-shlibdeps -O "${own[@]}" -L"$shlibs" \
     -l"$stage/$lib/usr/lib/$triplet" "${targetlibs[@]}" "${files[@]}" 2>"$out/shlibdeps-$1.log") ||
    { cat "$out/shlibdeps-$1.log" >&2; return 1; }
  sed -n 's/^shlibs:Depends=//p' <<<"$result" | sed "s/:$arch\b//g; s/-$arch-cross\b//g"
}

# control PACKAGE ARCH MULTI-ARCH SECTION DEPENDS DESCRIPTION: writes the
# control file, the md5sums and builds the package.
control() {
  local pkg=$1 root=$stage/$1
  {
    echo "Package: $pkg"
    echo "Source: kxmsgreg"
    echo "Version: $debversion"
    echo "Architecture: $2"
    [ -z "$3" ] || echo "Multi-Arch: $3"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    [ -z "$5" ] || echo "Depends: $5"
    echo "Section: $4"
    echo "Priority: optional"
    echo "Description: $6"
  } >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
     xargs -0r md5sum) >"$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${debversion}_$2.deb" >/dev/null
}

scripts() {  # PACKAGE: copies its maintainer scripts and control files
  local f
  for f in packaging/"$1"/*; do
    [ -e "$f" ] || continue
    case ${f##*/} in
      lintian-overrides)
        install -D -m 644 "$f" "$stage/$1/usr/share/lintian/overrides/$1" ;;
      postinst|prerm|postrm|preinst) install -m 755 "$f" "$stage/$1/DEBIAN/" ;;
      *) install -m 644 "$f" "$stage/$1/DEBIAN/" ;;
    esac
  done
}

stage lib "$lib"
stage dev libkxmsgreg-dev
stage service msgregcached
stage tools kxmsgreg-tools
for p in "$lib" libkxmsgreg-dev msgregcached kxmsgreg-tools; do
  scripts "$p"
  # These packages go to the fleet's own archive, not Debian's: their
  # changelog closes no Debian bug.
  mkdir -p "$stage/$p/usr/share/lintian/overrides"
  echo "$p: initial-upload-closes-no-bugs" >>"$stage/$p/usr/share/lintian/overrides/$p"
done

install -m 644 "$shlibs" "$stage/$lib/DEBIAN/shlibs"

join() { local IFS=,; echo "$*" | sed 's/,/, /g; s/^, //; s/, $//; s/, , /, /g'; }

deps_lib=$(depends "$lib")
deps_service=$(depends msgregcached)
deps_tools=$(depends kxmsgreg-tools)

control "$lib" "$arch" same libs "$deps_lib" \
"message registry library for management controllers
 Looks up localized messages, their content records and the category,
 severity and LED mappings in compiled registry files or in the shared
 registry cache. Includes the two small platform libraries it runs on."

control libkxmsgreg-dev "$arch" same libdevel "$lib (= $debversion)" \
"message registry library for management controllers - development files
 The C header, the unversioned library links, the pkg-config file and the
 CMake package (find_package(kxmsgreg) gives kxmsgreg::kxmsgreg)."

# The service makes its user and registry directory with systemd-sysusers
# and systemd-tmpfiles, and enables its unit with deb-systemd-helper.
control msgregcached "$arch" foreign admin \
  "$(join "$deps_service" "systemd | systemd-standalone-sysusers | systemd-sysusers" \
     "systemd | systemd-standalone-tmpfiles | systemd-tmpfiles" "init-system-helpers (>= 1.54~)")" \
"message registry cache service for management controllers
 msgregcached keeps the message registry in named shared memory, so that
 the lookups of every process on the controller are served without opening
 files, and takes registry updates without a wrong answer. Runs as its own
 user msgregcache from a confined systemd unit."

control kxmsgreg-tools "$arch" foreign utils "$deps_tools" \
"message registry tools for management controllers
 msgreg compiles registry sources into registry files, checks and dumps
 them, exchanges them with Redfish message registries and translators' PO
 files, and queries the library from the shell. With a manual page, bash
 completion and a sample registry."

ls -1 "$out"/*.deb
