#!/usr/bin/env bash
# Builds the Debian packages in a build tree of their own (prefix /usr, as a
# fleet installs them), lists and extracts them with dpkg-deb, runs the
# extracted programs against the extracted library, and runs lintian when it
# is installed: its errors fail the test, its other findings are shown.
# Usage: deb_packages.sh SOURCE_DIR WORK_DIR GENERATOR VERSION
# Exit status 77: skipped (no dpkg-deb or cpack).
set -euo pipefail
src=$1 work=$2 generator=$3 version=$4
major=${version%%.*}

for tool in dpkg-deb cpack dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
build=$work/build
cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DKXMR_BUILD_TESTS=OFF -DKXMR_BUILD_BENCH=OFF -DKXMR_SANITIZE= >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j2 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }

arch=$(dpkg --print-architecture)
lib=$build/libkxmsgreg${major}_${version}-1_${arch}.deb
dev=$build/libkxmsgreg-dev_${version}-1_${arch}.deb
tools=$build/kxmsgreg-tools_${version}-1_${arch}.deb
for deb in "$lib" "$dev" "$tools"; do [ -f "$deb" ] || fail "no package $(basename "$deb")"; done

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$lib" Package)" = "libkxmsgreg$major" ] || fail "library package name"
[ "$(field "$dev" Depends)" = "libkxmsgreg$major (= $version-1)" ] || fail "-dev depends: $(field "$dev" Depends)"
case "$(field "$tools" Depends)" in
  *"libkxmsgreg$major (= $version-1)"*) ;;
  *) fail "tools depend: $(field "$tools" Depends)" ;;
esac
dpkg-deb --ctrl-tarfile "$lib" | tar t | grep -qx './shlibs' || fail "the library package has no shlibs file"
dpkg-deb --ctrl-tarfile "$lib" | tar xO ./shlibs | grep -q "^libkxmsgreg $major libkxmsgreg$major" ||
  fail "shlibs: $(dpkg-deb --ctrl-tarfile "$lib" | tar xO ./shlibs)"

# What each package holds (multiarch library directory: */).
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
expect() {  # package pattern...
  local deb=$1 listing; shift
  listing=$(contents "$deb")
  for pattern in "$@"; do
    # shellcheck disable=SC2053
    grep -q -x -- "$pattern" <<<"$listing" || fail "$(basename "$deb") lacks $pattern"
  done
}
expect "$lib" "/usr/lib/.*/libkxmsgreg\.so\.$major" "/usr/lib/.*/libkxmsgreg\.so\.$version" \
  "/usr/lib/.*/libkxsupt\.so\.1" "/usr/lib/.*/libsecurecompat\.so\.1" /usr/share/doc/libkxmsgreg$major/copyright
expect "$dev" /usr/include/kxmsgreg.h "/usr/lib/.*/libkxmsgreg\.so" "/usr/lib/.*/pkgconfig/kxmsgreg\.pc" \
  "/usr/lib/.*/cmake/kxmsgreg/kxmsgregConfig\.cmake" /usr/share/doc/libkxmsgreg-dev/copyright
expect "$tools" /usr/bin/msgreg /usr/bin/msgregcached /usr/share/man/man1/msgreg.1.gz \
  /usr/share/bash-completion/completions/msgreg "/usr/share/kxmsgreg/registry/mrmessages-fr\.bin" \
  /usr/share/doc/kxmsgreg-tools/copyright
# The unversioned link belongs to -dev only.
if contents "$lib" | grep -q 'libkxmsgreg\.so$'; then fail "the library package holds the -dev link"; fi

# Extracted together, the programs run on the packaged library.
root=$work/root
for deb in "$lib" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
libdir=$(dirname "$(find "$root/usr/lib" -name "libkxmsgreg.so.$major" | head -1)")
export LD_LIBRARY_PATH=$libdir
got=$("$root/usr/bin/msgreg" --version)
[ "$got" = "msgreg $version" ] || fail "msgreg --version: $got"
got=$(env -u MSGREGFILEPATH KXSUPT_NAME_PREFIX="${KXSUPT_NAME_PREFIX:-kxdeb_$$_}" \
  "$root/usr/bin/msgreg" -r "$root/usr/share/kxmsgreg/registry" -l fr message DSK1001 sda 4)
[ "$got" = "Le disque sda de l'emplacement 4 est en panne." ] || fail "message from the packaged registry: $got"
gzip -dc "$root/usr/share/man/man1/msgreg.1.gz" | grep -q '^\.TH "msgreg" "1"' || fail "msgreg.1 is no manual page"
# shellcheck disable=SC1091
bash -c ". /usr/share/bash-completion/bash_completion 2>/dev/null; . '$root/usr/share/bash-completion/completions/msgreg';
  complete -p msgreg" | grep -q '_msgreg' || fail "the completion defines no completion for msgreg"

if command -v lintian >/dev/null; then
  # Root runs warn about themselves; the packages are what counts.
  findings=$(lintian --tag-display-limit 0 "$lib" "$dev" "$tools" 2>&1 | grep -v 'running with root privileges' || true)
  [ -z "$findings" ] || printf 'lintian:\n%s\n' "$findings"
  if grep -q '^E:' <<<"$findings"; then fail "lintian reports errors"; fi
else
  echo "lintian is not installed: not run"
fi
echo "ok: $(basename "$lib") $(basename "$dev") $(basename "$tools")"
