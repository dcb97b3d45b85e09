#!/usr/bin/env bash
# The packages of scripts/package.sh, for amd64 and powerpc: lists and
# extracts each, checks Architecture, Multi-Arch, Depends and the multiarch
# paths, that no packaged binary stores a search path, and that lintian
# finds nothing; checks the unit's offline exposure; runs the extracted
# programs (the PowerPC ones under qemu-ppc): msgreg and a consumer program
# built against the extracted -dev package, on the sample registry.
#
# Usage: packages_test.sh   (from the source tree, after scripts/package.sh amd64 and powerpc)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/packages/check
rm -rf "$work"
mkdir -p "$work"
failures=0 passed=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { passed=$((passed + 1)); }
# Greps here read their whole input (-c, not -q): a listing cut short
# makes dpkg-deb complain of a broken pipe.
check() {  # description command...: one named check
  local what=$1; shift
  if "$@" >/dev/null; then ok; else fail "$what"; fi
}

version=$(sed -n 's/^project(kxmsgreg VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
major=${version%%.*}
deb=$version-1
exposure_max=2.5

for arch in amd64 powerpc; do
  case $arch in
    amd64) triplet=x86_64-linux-gnu; run=(); cc=cc ;;
    powerpc) triplet=powerpc-linux-gnu; run=(qemu-ppc -L /usr/powerpc-linux-gnu); cc=powerpc-linux-gnu-gcc ;;
  esac
  dir=$src/build/packages/$arch
  lib=$dir/libkxmsgreg${major}_${deb}_$arch.deb
  dev=$dir/libkxmsgreg-dev_${deb}_$arch.deb
  svc=$dir/msgregcached_${deb}_$arch.deb
  tools=$dir/kxmsgreg-tools_${deb}_$arch.deb
  missing=0
  for p in "$lib" "$dev" "$svc" "$tools"; do [ -f "$p" ] || { fail "no package $p (scripts/package.sh $arch)"; missing=1; }; done
  [ $missing = 0 ] || continue

  # Fields: name, architecture, Multi-Arch, what each depends on.
  field() { dpkg-deb -f "$1" "$2"; }
  # pkg field expected-regex
  while read -r p f want; do
    got=$(field "${!p}" "$f")
    check "$arch $p $f: '$got' !~ $want" grep -Ecx -- "$want" <<<"$got"
  done <<EOF
lib Architecture $arch
dev Architecture $arch
svc Architecture $arch
tools Architecture $arch
lib Multi-Arch same
dev Multi-Arch same
svc Multi-Arch foreign
tools Multi-Arch foreign
lib Depends libc6.*
dev Depends libkxmsgreg$major \(= $deb\)
svc Depends .*libc6.*libkxmsgreg$major.*systemd.*sysusers.*tmpfiles.*init-system-helpers.*
tools Depends .*libc6.*libkxmsgreg$major.*
EOF
  # Only the tools pull libgettextpo (when built with it), no other package.
  for p in "$lib" "$dev" "$svc"; do
    check "$arch $(basename "$p") depends on libgettextpo" bash -c '! dpkg-deb -f "$1" Depends | grep -c gettextpo' sh "$p"
  done
  if [ $arch = amd64 ]; then
    check "amd64 tools do not depend on libgettextpo" bash -c 'dpkg-deb -f "$1" Depends | grep -c libgettextpo' sh "$tools"
  fi
  check "$arch: no -cross or arch-qualified dependency" bash -c \
    '! for p; do dpkg-deb -f "$p" Depends; done | grep -Ec -- "-cross|:[a-z]"' sh "$lib" "$dev" "$svc" "$tools"

  # Paths.
  contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
  while read -r p path; do
    check "$arch $(basename "${!p}") lacks $path" grep -cx -- "$path" <(contents "${!p}")
  done <<EOF
lib /usr/lib/$triplet/libkxmsgreg.so.$major
lib /usr/lib/$triplet/libkxmsgreg.so.$version
lib /usr/lib/$triplet/libkxsupt.so.1
lib /usr/lib/$triplet/libsecurecompat.so.1
lib /usr/share/doc/libkxmsgreg$major/copyright
dev /usr/include/kxmsgreg.h
dev /usr/lib/$triplet/libkxmsgreg.so
dev /usr/lib/$triplet/pkgconfig/kxmsgreg.pc
dev /usr/lib/$triplet/cmake/kxmsgreg/kxmsgregConfig.cmake
svc /usr/bin/msgregcached
svc /usr/lib/systemd/system/msgregcached.service
svc /usr/lib/sysusers.d/msgregcached.conf
svc /usr/lib/tmpfiles.d/msgregcached.conf
svc /usr/share/man/man8/msgregcached.8.gz
tools /usr/bin/msgreg
tools /usr/share/man/man1/msgreg.1.gz
tools /usr/share/bash-completion/completions/msgreg
tools /usr/share/kxmsgreg/registry/mrmessages-fr.bin
EOF
  check "$arch: the library package holds the -dev link" bash -c '! dpkg-deb -c "$1" | grep -c "libkxmsgreg\.so$"' sh "$lib"
  check "$arch: a library outside /usr/lib/$triplet" bash -c \
    '! for p in "${@:2}"; do dpkg-deb -c "$p"; done | grep -E "\.so(\.|$)" | grep -v "/usr/lib/$1/"' sh "$triplet" "$lib" "$dev"
  check "$arch: the tools package holds the service" bash -c '! dpkg-deb -c "$1" | grep -c msgregcached' sh "$tools"
  check "$arch: the service's scripts" bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar t | grep -cx ./postinst' sh "$svc"
  check "$arch: shlibs" bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar xO ./shlibs | grep -c "^libkxmsgreg $2 libkxmsgreg$2 "' \
    sh "$lib" "$major"

  root=$work/$arch
  for p in "$lib" "$dev" "$svc" "$tools"; do dpkg-deb -x "$p" "$root"; done
  # No search path in any binary: the loader's own directories only.
  while IFS= read -r -d '' f; do
    if readelf -d "$f" 2>/dev/null | grep -Ec 'RPATH|RUNPATH' >/dev/null; then fail "$arch: ${f#"$root"} stores a search path"; else ok; fi
  done < <(find "$root/usr/bin" "$root/usr/lib/$triplet" -type f -print0)
  check "$arch: the unit's user is msgregcache" grep -cx 'User=msgregcache' "$root/usr/lib/systemd/system/msgregcached.service"
  check "$arch: sysusers makes msgregcache" grep -c '^u msgregcache ' "$root/usr/lib/sysusers.d/msgregcached.conf"

  # The programs run on the packaged library (PowerPC: emulated), against
  # the packaged sample, in a name space of their own.
  export KXSUPT_NAME_PREFIX=kxpkgcheck_$$_
  libdir=$root/usr/lib/$triplet
  got=$(LD_LIBRARY_PATH=$libdir "${run[@]}" "$root/usr/bin/msgreg" -r "$root/usr/share/kxmsgreg/registry" -l fr \
    message DSK1001 sda 4 2>&1) || true
  check "$arch msgreg from the package: $got" test "$got" = "Le disque sda de l'emplacement 4 est en panne."
  if command -v "$cc" >/dev/null; then
    if "$cc" -I"$root/usr/include" tests/tools/consumer/consumer.c -o "$work/consumer-$arch" \
         -L"$libdir" -lkxmsgreg -Wl,-rpath-link,"$libdir" 2>"$work/cc-$arch.log"; then
      got=$(LD_LIBRARY_PATH=$libdir MSGREGFILEPATH=$root/usr/share/kxmsgreg/registry "${run[@]}" \
        "$work/consumer-$arch" 2>&1 | head -1) || true
      check "$arch consumer: $got" test "$got" = "La tension d'entrée de 207 V du bloc d'alimentation psu2 est hors plage."
    else
      cat "$work/cc-$arch.log"; fail "$arch: the consumer does not build against the -dev package"
    fi
  else
    echo "no $cc: the $arch consumer is not built"
  fi

  # lintian: nothing at all (overrides are in the packages, with reasons).
  if command -v lintian >/dev/null; then
    findings=$(lintian --tag-display-limit 0 "$lib" "$dev" "$svc" "$tools" 2>&1 | grep -v 'running with root privileges' || true)
    [ -z "$findings" ] || printf 'lintian:\n%s\n' "$findings"
    check "$arch: lintian findings" test -z "$findings"
  else
    echo "lintian is not installed: not run"
  fi
  # The unit's exposure, as systemd scores it.
  if [ $arch = amd64 ] && systemd-analyze security --help 2>/dev/null | grep -c -- --offline >/dev/null; then
    exposure=$(systemd-analyze security --offline=yes "$root/usr/lib/systemd/system/msgregcached.service" 2>&1 |
      sed -n 's/.*Overall exposure level for msgregcached.service: \([0-9.]*\).*/\1/p')
    echo "unit exposure (systemd-analyze security --offline=yes): $exposure"
    check "unit exposure $exposure > $exposure_max" awk -v e="$exposure" -v m="$exposure_max" 'BEGIN { exit !(e != "" && e <= m) }'
  fi
done

# A registry data package: architecture-independent, lintian-clean.
if [ -d "$src/build/packages/amd64/tree/samples/registry" ]; then
  reg=$(scripts/registry-package.sh sample 1.0 "$src/build/packages/amd64/tree/samples/registry" "$work")
  check "registry package architecture" test "$(dpkg-deb -f "$reg" Architecture)" = all
  check "registry package files" bash -c 'dpkg-deb -c "$1" | grep -c "/var/lib/kxmsgreg/registry/mrmessages-en.bin$"' sh "$reg"
  check "registry package: nothing under /usr/local" bash -c '! dpkg-deb -c "$1" | grep -c "/usr/local"' sh "$reg"
  for f in Provides Conflicts Replaces; do
    check "registry package $f" test "$(dpkg-deb -f "$reg" $f)" = kxmsgreg-registry
  done
  if command -v lintian >/dev/null; then
    findings=$(lintian --tag-display-limit 0 "$reg" 2>&1 | grep -v 'running with root privileges' || true)
    [ -z "$findings" ] || printf 'lintian:\n%s\n' "$findings"
    check "registry package: lintian findings" test -z "$findings"
  fi
fi

# Multi-Arch: same packages of both architectures can be installed
# together: every file outside the multiarch directory is the same.
shared() {  # package arch: md5sums of the files outside /usr/lib/<triplet>
  dpkg-deb --ctrl-tarfile "$src/build/packages/$2/$1_${deb}_$2.deb" | tar xO ./md5sums |
    grep -v '^[0-9a-f]*  usr/lib/[a-z0-9_]*-linux-gnu/'
}
for p in "libkxmsgreg$major" libkxmsgreg-dev; do
  if [ -f "$src/build/packages/amd64/${p}_${deb}_amd64.deb" ] && [ -f "$src/build/packages/powerpc/${p}_${deb}_powerpc.deb" ]; then
    check "$p: amd64 and powerpc differ outside the multiarch directory" \
      diff <(shared "$p" amd64) <(shared "$p" powerpc)
  fi
done

echo "$passed passed, $failures failed"
[ $failures = 0 ]
