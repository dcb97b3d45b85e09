#!/usr/bin/env bash
# The packages of scripts/package.sh, for amd64 and powerpc: lists and
# extracts each, checks Architecture, Multi-Arch, Depends and the multiarch
# paths, the libraries' symbols files, that no packaged binary stores a
# search path and every one binds now, and that lintian --pedantic finds
# nothing; checks the unit's offline exposure; runs the extracted programs
# (the PowerPC ones under qemu-ppc): msgreg and a consumer program built
# against the extracted -dev package, on the sample registry; upgrades the
# packages of the older layout (the platform libraries inside libkxmsgreg9)
# in a dpkg database of its own.
#
# Every check prints one line: "ok: WHAT" or "FAIL: WHAT", WHAT being what
# was checked. Usage: packages_test.sh   (from the source tree, after
# scripts/package.sh amd64 and powerpc)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
work=$src/build/packages/check
rm -rf "$work"
mkdir -p "$work"
failures=0 passed=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; passed=$((passed + 1)); }
# Greps here read their whole input (-c, not -q): a listing cut short
# makes dpkg-deb complain of a broken pipe.
check() {  # what command...: one check, named by what it checks
  local what=$1; shift
  if "$@" >/dev/null; then ok "$what"; else fail "$what"; fi
}

# The one version of the packages: debian/changelog's newest entry.
deb=$(dpkg-parsechangelog -l debian/changelog -S Version)
version=${deb%-*}
major=${version%%.*}
exposure_max=2.5
# The newest version in libkxsupt1's symbols file: the first libkxsupt1
# package brought the service side and the extensions, and what uses any
# of them (msgregcached; libkxmsgreg9, weakly) asks for that one.
supt_min=
for v in $(sed -n 's/^ [^ ]*@Base \(.*\)$/\1/p' debian/libkxsupt1.symbols | sort -u); do
  if [ -z "$supt_min" ] || dpkg --compare-versions "$v" gt "$supt_min"; then supt_min=$v; fi
done
supt_re=$(sed 's/[.+]/\\&/g' <<<"$supt_min")
# Package variable, package name: the binary packages of debian/control.
packages="lib:libkxmsgreg$major dev:libkxmsgreg-dev supt:libkxsupt1 suptdev:libkxsupt-dev
  secure:libsecurecompat1 securedev:libsecurecompat-dev svc:msgregcached tools:kxmsgreg-tools"
check "debian/control lists the packages this test knows" \
  test "$(sed -n 's/^Package: //p' debian/control | sort | tr '\n' ' ')" = \
       "$(for p in $packages; do echo "${p#*:}"; done | sort | tr '\n' ' ')"

for arch in amd64 powerpc; do
  case $arch in
    amd64) triplet=x86_64-linux-gnu; run=(); cc=cc ;;
    powerpc) triplet=powerpc-linux-gnu; run=(qemu-ppc -L /usr/powerpc-linux-gnu); cc=powerpc-linux-gnu-gcc ;;
  esac
  dir=$src/build/packages/$arch
  missing=0 all=()
  for p in $packages; do
    f=$dir/${p#*:}_${deb}_$arch.deb
    declare "${p%%:*}=$f"
    [ -f "$f" ] || { fail "$arch: package ${p#*:} built (scripts/package.sh $arch)"; missing=1; }
    all+=("$f")
  done
  [ $missing = 0 ] || continue

  # Fields: name, architecture, Multi-Arch, what each depends on.
  field() { dpkg-deb -f "$1" "$2"; }
  # pkg field expected-regex
  while read -r p f want; do
    got=$(field "${!p}" "$f")
    check "$arch $(basename "${!p}") $f: '$got' matches $want" grep -Ecx -- "$want" <<<"$got"
  done <<EOF
lib Architecture $arch
tools Architecture $arch
lib Multi-Arch same
dev Multi-Arch same
supt Multi-Arch same
suptdev Multi-Arch same
secure Multi-Arch same
securedev Multi-Arch same
svc Multi-Arch foreign
tools Multi-Arch foreign
lib Depends libc6 \([^)]*\), libkxsupt1 \(>= $supt_re\) \| kxsupt1-platform, libsecurecompat1 \(>= $version\) \| securecompat1-platform
supt Depends libc6 \([^)]*\)
secure Depends libc6 \([^)]*\)
dev Depends libkxmsgreg$major \(= $deb\)
suptdev Depends libkxsupt1 \(= $deb\)
securedev Depends libsecurecompat1 \(= $deb\)
svc Depends systemd \| systemd-standalone-sysusers \| systemd-sysusers, libc6 [^|]*libkxsupt1 \(>= $supt_re\)[^|]*
tools Depends libc6 [^|]*libkxmsgreg$major \(>= $version\)[^|]*
supt Replaces libkxmsgreg$major \(<< 9\.0\.0-2~\)
supt Breaks libkxmsgreg$major \(<< 9\.0\.0-2~\)
secure Replaces libkxmsgreg$major \(<< 9\.0\.0-2~\)
suptdev Replaces libkxmsgreg-dev \(<< 9\.0\.0-2~\)
securedev Replaces libkxmsgreg-dev \(<< 9\.0\.0-2~\)
EOF
  for p in "${all[@]}"; do
    check "$arch $(basename "$p"): Architecture $arch" test "$(field "$p" Architecture)" = "$arch"
  done
  # Only the tools pull libgettextpo (when built with it), no other package.
  for p in "$lib" "$dev" "$svc" "$supt" "$secure"; do
    check "$arch $(basename "$p") does not depend on libgettextpo" bash -c '! dpkg-deb -f "$1" Depends | grep -c gettextpo' sh "$p"
  done
  if [ $arch = amd64 ]; then
    check "amd64 tools depend on libgettextpo (msgreg po)" bash -c 'dpkg-deb -f "$1" Depends | grep -c libgettextpo' sh "$tools"
  fi
  check "$arch: no -cross or arch-qualified dependency" bash -c \
    '! for p; do dpkg-deb -f "$p" Depends; done | grep -Ec -- "-cross|:[a-z]"' sh "${all[@]}"

  # Paths.
  contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
  while read -r p path; do
    check "$arch $(basename "${!p}") holds $path" grep -cx -- "$path" <(contents "${!p}")
  done <<EOF
lib /usr/lib/$triplet/libkxmsgreg.so.$major
lib /usr/lib/$triplet/libkxmsgreg.so.$version
lib /usr/share/doc/libkxmsgreg$major/copyright
lib /usr/share/doc/libkxmsgreg$major/changelog.Debian.gz
supt /usr/lib/$triplet/libkxsupt.so.1
secure /usr/lib/$triplet/libsecurecompat.so.1
dev /usr/include/kxmsgreg.h
dev /usr/include/kxmsgreg_redfish.h
dev /usr/lib/$triplet/libkxmsgreg.so
dev /usr/lib/$triplet/pkgconfig/kxmsgreg.pc
dev /usr/lib/$triplet/cmake/kxmsgreg/kxmsgregConfig.cmake
suptdev /usr/include/kxsupt.h
suptdev /usr/lib/$triplet/libkxsupt.so
securedev /usr/include/securecompat.h
securedev /usr/lib/$triplet/libsecurecompat.so
svc /usr/bin/msgregcached
svc /lib/systemd/system/msgregcached.service
svc /usr/lib/sysusers.d/msgregcached.conf
svc /usr/lib/tmpfiles.d/msgregcached.conf
svc /usr/share/man/man8/msgregcached.8.gz
tools /usr/bin/msgreg
tools /usr/share/man/man1/msgreg.1.gz
tools /usr/share/bash-completion/completions/msgreg
tools /usr/share/kxmsgreg/registry/mrmessages-fr.bin
EOF
  check "$arch: libkxmsgreg$major holds only its own library" bash -c \
    '[ -z "$(dpkg-deb -c "$1" | grep -E "\.so(\.|$)" | grep -v "/libkxmsgreg\.so\.")" ]' sh "$lib"
  check "$arch: the library packages hold no -dev link" bash -c \
    '! for p; do dpkg-deb -c "$p"; done | grep -Ec "\.so$"' sh "$lib" "$supt" "$secure"
  check "$arch: every library is in /usr/lib/$triplet" bash -c \
    '! for p in "${@:2}"; do dpkg-deb -c "$p"; done | grep -E "\.so(\.|$)" | grep -v "/usr/lib/$1/"' sh "$triplet" "${all[@]}"
  check "$arch: the tools package does not hold the service" bash -c '! dpkg-deb -c "$1" | grep -c msgregcached' sh "$tools"
  check "$arch: msgregcached has its postinst" bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar t | grep -cx ./postinst' sh "$svc"
  # The symbols files: the library's lists every export (src/exports.txt);
  # the build itself fails when a library and its symbols file disagree.
  ctrl() { dpkg-deb --ctrl-tarfile "$1" | tar xO "./$2"; }
  check "$arch libkxmsgreg$major: the symbols file lists exactly the exports of src/exports.txt" \
    diff <(ctrl "$lib" symbols | sed -n 's/^ \([^@]*\)@Base .*/\1/p' | LC_ALL=C sort) \
         <(grep -v '^#' src/exports.txt | grep . | LC_ALL=C sort)
  for p in "$lib" "$supt" "$secure"; do
    name=$(field "$p" Package)
    check "$arch $name: symbols file of its own package, with Build-Depends-Package" \
      bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar xO ./symbols | awk -v p="$2" \
        "NR == 1 && \$2 == p && \$3 == \"#MINVER#\" { a = 1 } /^\\* Build-Depends-Package: / { b = 1 } END { exit !(a && b) }"' \
      sh "$p" "$name"
    check "$arch $name: shlibs names $name (>= $version)" bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar xO ./shlibs | grep -c " $2 ($3)$"' \
      sh "$p" "$name" ">= $version"
    check "$arch $name: activates the ldconfig trigger" bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar xO ./triggers | grep -cx "activate-noawait ldconfig"' sh "$p"
  done

  root=$work/$arch
  for p in "${all[@]}"; do dpkg-deb -x "$p" "$root"; done
  # No search path in any binary: the loader's own directories only; every
  # one resolves its symbols at load time (bind-now, so relro covers the
  # whole GOT).
  while IFS= read -r -d '' f; do
    [ "$(head -c4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    d=$(readelf -d "$f")
    check "$arch: ${f#"$root"} stores no search path" bash -c '! grep -Ec "RPATH|RUNPATH" <<<"$1"' sh "$d"
    check "$arch: ${f#"$root"} binds now" grep -Ec 'BIND_NOW|FLAGS_1.*NOW' <<<"$d"
  done < <(find "$root/usr/bin" "$root/usr/lib/$triplet" -type f -print0)
  check "$arch: the unit's user is msgregcache" grep -cx 'User=msgregcache' "$root/lib/systemd/system/msgregcached.service"
  check "$arch: sysusers makes msgregcache" grep -c '^u msgregcache ' "$root/usr/lib/sysusers.d/msgregcached.conf"

  # The programs run on the packaged library (PowerPC: emulated), against
  # the packaged sample, in a name space of their own.
  export KXSUPT_NAME_PREFIX=kxpkgcheck_$$_
  libdir=$root/usr/lib/$triplet
  got=$(LD_LIBRARY_PATH=$libdir "${run[@]}" "$root/usr/bin/msgreg" -r "$root/usr/share/kxmsgreg/registry" -l fr \
    message DSK1001 sda 4 2>&1) || true
  check "$arch msgreg from the package looks up DSK1001 in fr: $got" test "$got" = "Le disque sda de l'emplacement 4 est en panne."
  if command -v "$cc" >/dev/null; then
    if "$cc" -I"$root/usr/include" tests/tools/consumer/consumer.c -o "$work/consumer-$arch" \
         -L"$libdir" -lkxmsgreg -Wl,-rpath-link,"$libdir" 2>"$work/cc-$arch.log"; then
      ok "$arch: a consumer builds against the -dev package"
      got=$(LD_LIBRARY_PATH=$libdir MSGREGFILEPATH=$root/usr/share/kxmsgreg/registry "${run[@]}" \
        "$work/consumer-$arch" 2>&1 | head -1) || true
      check "$arch consumer on the packaged library: $got" test "$got" = "La tension d'entrée de 207 V du bloc d'alimentation psu2 est hors plage."
    else
      cat "$work/cc-$arch.log"; fail "$arch: a consumer builds against the -dev package"
    fi
  else
    echo "no $cc: the $arch consumer is not built"
  fi

  # lintian --pedantic: no error, warning or pedantic finding at all, and no
  # hardening or symbols tag at any level (overrides are in debian/, with
  # their reasons); informational tags are shown.
  if command -v lintian >/dev/null; then
    findings=$(lintian --pedantic --display-info --tag-display-limit 0 "$dir"/*_"${deb}"_"$arch".deb 2>&1 |
      grep -v 'running with root privileges' || true)
    [ -z "$findings" ] || printf 'lintian --pedantic --display-info:\n%s\n' "$findings"
    check "$arch: lintian --pedantic finds no error, warning or pedantic tag" \
      bash -c '! grep -Ec "^[EWPX]: " <<<"$1"' sh "$findings"
    check "$arch: lintian finds no hardening or symbols tag" \
      bash -c '! grep -Ec "^[A-Z]: [^ ]+: [a-z-]*(hardening|symbols)" <<<"$1"' sh "$findings"
  else
    echo "lintian is not installed: not run"
  fi
  # The unit's exposure, as systemd scores it.
  if [ $arch = amd64 ] && systemd-analyze security --help 2>/dev/null | grep -c -- --offline >/dev/null; then
    exposure=$(systemd-analyze security --offline=yes "$root/lib/systemd/system/msgregcached.service" 2>&1 |
      sed -n 's/.*Overall exposure level for msgregcached.service: \([0-9.]*\).*/\1/p')
    check "unit exposure (systemd-analyze security --offline=yes) $exposure is at most $exposure_max" \
      awk -v e="$exposure" -v m="$exposure_max" 'BEGIN { exit !(e != "" && e <= m) }'
  fi
done

# An installed controller of the older layout upgrades: libkxmsgreg9 and
# libkxmsgreg-dev of 9.0.0-1 held the platform libraries and their headers,
# which now come in packages of their own. The old packages are made from
# the new files, and installed and upgraded in a dpkg database of its own.
dpkg_root() { local r=$1; shift; ${fake:+fakeroot} dpkg --root="$r" --log=/dev/null --force-depends --force-not-root "$@"; }
fake=
[ "$(id -u)" = 0 ] || fake=1
if [ -n "$fake" ] && ! command -v fakeroot >/dev/null; then
  echo "neither root nor fakeroot: the upgrade from the older layout is not tried"
elif [ -f "$src/build/packages/amd64/libkxsupt1_${deb}_amd64.deb" ]; then
  up=$work/upgrade
  mkdir -p "$up/root/var/lib/dpkg/info" "$up/root/var/lib/dpkg/updates" "$up/root/var/lib/dpkg/triggers"
  touch "$up/root/var/lib/dpkg/status" "$up/root/var/lib/dpkg/available"
  old() {  # NAME PACKAGES...: the old NAME_9.0.0-1 holding the files of PACKAGES
    local name=$1 o=$up/$1; shift
    mkdir -p "$o/DEBIAN"
    for p; do dpkg-deb -x "$src/build/packages/amd64/${p}_${deb}_amd64.deb" "$o"; done
    rm -rf "$o/usr/share/doc"
    printf 'Package: %s\nVersion: 9.0.0-1\nArchitecture: amd64\nMulti-Arch: same\nMaintainer: x <x@example.org>\nDescription: old layout\n' \
      "$name" >"$o/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$o" "$up/${name}_9.0.0-1_amd64.deb" >/dev/null
  }
  old "libkxmsgreg$major" "libkxmsgreg$major" libkxsupt1 libsecurecompat1
  old libkxmsgreg-dev libkxmsgreg-dev libkxsupt-dev libsecurecompat-dev
  new=()
  for p in "libkxmsgreg$major" libkxmsgreg-dev libkxsupt1 libkxsupt-dev libsecurecompat1 libsecurecompat-dev; do
    new+=("$src/build/packages/amd64/${p}_${deb}_amd64.deb")
  done
  if dpkg_root "$up/root" -i "$up"/*_9.0.0-1_amd64.deb >"$up/install.log" 2>&1 &&
     dpkg_root "$up/root" -i "${new[@]}" >"$up/upgrade.log" 2>&1; then
    ok "9.0.0-1 of the older layout upgrades to $deb with dpkg"
    owner=$(dpkg_root "$up/root" -S "/usr/lib/x86_64-linux-gnu/libkxsupt.so.1" 2>&1 | cut -d: -f1)
    check "after the upgrade libkxsupt.so.1 belongs to libkxsupt1 (got $owner)" test "$owner" = libkxsupt1
    owner=$(dpkg_root "$up/root" -S "/usr/include/securecompat.h" 2>&1 | cut -d: -f1)
    check "after the upgrade securecompat.h belongs to libsecurecompat-dev (got $owner)" test "$owner" = libsecurecompat-dev
  else
    cat "$up/install.log" "$up/upgrade.log" 2>/dev/null
    fail "9.0.0-1 of the older layout upgrades to $deb with dpkg"
  fi
fi

# A registry data package: architecture-independent, lintian-clean.
if [ -d "$src/build/packages/amd64/tree/samples/registry" ]; then
  reg=$(scripts/registry-package.sh sample 1.0 "$src/build/packages/amd64/tree/samples/registry" "$work")
  check "registry package: Architecture all" test "$(dpkg-deb -f "$reg" Architecture)" = all
  check "registry package holds its registry files in the store" bash -c 'dpkg-deb -c "$1" | grep -c "/var/lib/kxmsgreg/registry/mrmessages-en.bin$"' sh "$reg"
  check "registry package: nothing under /usr/local" bash -c '! dpkg-deb -c "$1" | grep -c "/usr/local"' sh "$reg"
  for f in Provides Conflicts Replaces; do
    check "registry package: $f kxmsgreg-registry" test "$(dpkg-deb -f "$reg" $f)" = kxmsgreg-registry
  done
  if command -v lintian >/dev/null; then
    findings=$(lintian --tag-display-limit 0 "$reg" 2>&1 | grep -v 'running with root privileges' || true)
    [ -z "$findings" ] || printf 'lintian:\n%s\n' "$findings"
    check "registry package: lintian finds nothing" test -z "$findings"
  fi
fi

# Multi-Arch: same packages of both architectures can be installed
# together: every file outside the multiarch directory is the same.
shared() {  # package arch: md5sums of the files outside /usr/lib/<triplet>
  dpkg-deb --ctrl-tarfile "$src/build/packages/$2/$1_${deb}_$2.deb" | tar xO ./md5sums |
    grep -v '^[0-9a-f]*  usr/lib/[a-z0-9_]*-linux-gnu/'
}
for p in $packages; do
  p=${p#*:}
  if [ -f "$src/build/packages/amd64/${p}_${deb}_amd64.deb" ] && [ -f "$src/build/packages/powerpc/${p}_${deb}_powerpc.deb" ] &&
     [ "$(dpkg-deb -f "$src/build/packages/amd64/${p}_${deb}_amd64.deb" Multi-Arch)" = same ]; then
    check "$p (Multi-Arch: same): amd64 and powerpc agree outside the multiarch directory" \
      diff <(shared "$p" amd64) <(shared "$p" powerpc)
  fi
done

echo "$passed passed, $failures failed"
[ $failures = 0 ]
