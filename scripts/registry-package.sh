#!/usr/bin/env bash
# Makes a registry data package: compiled registry files that a fleet
# installs and updates with apt like any other package.
#
# Usage: scripts/registry-package.sh NAME VERSION REGISTRY_DIR [OUT_DIR]
#   NAME          the registry's name: the package is kxmsgreg-registry-NAME
#   VERSION       the package version (a newer one updates the texts)
#   REGISTRY_DIR  compiled registry files (msgreg compile ... -o REGISTRY_DIR)
#   OUT_DIR       where the .deb goes (default: the current directory)
#
# The package holds the files under /usr/share/kxmsgreg-registry-NAME/. Its
# postinst hands them to `msgregcached reload` as the service's user: with
# the cache service running, the update goes through the service (lookups
# never combine an old index with a new file); without one, reload moves
# the files into /usr/local/lib/msgreg itself. Without msgregcached
# installed the files are copied in plainly (temporary name, rename). The
# files stay when the package is removed: the registry directory must keep
# its English files.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '5,10p' "$0" >&2; exit 2; }
name=$1 version=$2 registry=$3 out=${4:-.}
case $name in *[!a-z0-9+.-]*|"") echo "registry-package: NAME must be lower-case letters, digits, + - ." >&2; exit 2 ;; esac
pkg=kxmsgreg-registry-$name
files=()
for f in "$registry"/mr{messages,stringmap,numericmap}-*.bin; do [ -f "$f" ] && files+=("$f"); done
[ ${#files[@]} -gt 0 ] || { echo "registry-package: no registry files in $registry" >&2; exit 1; }
umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/$pkg
share=/usr/share/$pkg
mkdir -p "$root/DEBIAN" "$root$share" "$root/usr/share/doc/$pkg"
install -m 644 "${files[@]}" "$root$share/"
src=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$src/cmake/deb/copyright" ]; then
  install -m 644 "$src/cmake/deb/copyright" "$root/usr/share/doc/$pkg/copyright"
fi
# A version without a Debian revision is a native package's.
changelog=changelog.gz
case $version in *-*) changelog=changelog.Debian.gz ;; esac
date=$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
printf '%s (%s) unstable; urgency=medium\n\n  * Registry files %s.\n\n -- %s  %s\n' \
  "$pkg" "$version" "$version" "libkxmsgreg developers <maintainers@kxmsgreg.example.org>" "$date" |
  gzip -9n >"$root/usr/share/doc/$pkg/$changelog"
mkdir -p "$root/usr/share/lintian/overrides"
echo "$pkg: initial-upload-closes-no-bugs" >"$root/usr/share/lintian/overrides/$pkg"

cat >"$root/DEBIAN/postinst" <<POSTINST
#!/bin/sh
# Puts the registry files into the library's registry directory: through
# the cache service when it runs (no wrong answer during the update),
# plainly otherwise.
set -e
dir=/usr/local/lib/msgreg
src=$share
if [ "\$1" = configure ]; then
	mkdir -p "\$dir"
	if command -v msgregcached >/dev/null; then
		# The updater runs as the service's user, the one its unit names.
		user=\$(sed -n 's/^User=//p' /usr/lib/systemd/system/msgregcached.service 2>/dev/null || true)
		if [ -n "\$user" ] && getent passwd "\$user" >/dev/null; then
			runuser -u "\$user" -- msgregcached reload "\$src" "\$dir"
		else
			msgregcached reload "\$src" "\$dir"
		fi
		# A service that waited for its first registry starts now.
		if [ -d /run/systemd/system ]; then
			deb-systemd-invoke start msgregcached.service >/dev/null || true
		fi
	else
		for f in "\$src"/*.bin; do
			name=\${f##*/}
			cp "\$f" "\$dir/.\$name.new"
			mv -f "\$dir/.\$name.new" "\$dir/\$name"
		done
	fi
fi
exit 0
POSTINST
chmod 755 "$root/DEBIAN/postinst"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: all
Maintainer: libkxmsgreg developers <maintainers@kxmsgreg.example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: libkxmsgreg9
Recommends: msgregcached
Section: misc
Priority: optional
Description: message registry $name for management controllers
 The compiled registry files of $name, installed into the registry
 directory of libkxmsgreg (/usr/local/lib/msgreg) through the registry
 cache service's update, so that running lookups never see a half-done
 change.
CONTROL
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
  >"$root/DEBIAN/md5sums"
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_all.deb" >/dev/null
echo "$out/${pkg}_${version}_all.deb"
