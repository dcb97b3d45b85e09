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
# The package owns the files it serves: they are unpacked by dpkg into the
# registry store /var/lib/kxmsgreg/registry, which the library's fixed
# directory /usr/local/lib/msgreg resolves to (a symbolic link the
# maintainer scripts make where nothing is; packages ship nothing under
# /usr/local). Every registry package provides, conflicts with and replaces
# kxmsgreg-registry: one set is installed at a time, and a second one takes
# the first one's files over. docs/cache.md, "Registry packages", says why
# and what the maintainer scripts check.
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
store=/var/lib/kxmsgreg/registry
mkdir -p "$root/DEBIAN" "$root$store" "$root/usr/share/doc/$pkg"
install -m 644 "${files[@]}" "$root$store/"
src=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$src/cmake/deb/copyright" ]; then
  install -m 644 "$src/cmake/deb/copyright" "$root/usr/share/doc/$pkg/copyright"
fi
# A version without a Debian revision is a native package's.
changelog=changelog.gz
case $version in *-*) changelog=changelog.Debian.gz ;; esac
maintainer="libkxmsgreg developers <maintainers@kxmsgreg.example.org>"
date=$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
printf '%s (%s) unstable; urgency=medium\n\n  * Registry files %s.\n\n -- %s  %s\n' \
  "$pkg" "$version" "$version" "$maintainer" "$date" |
  gzip -9n >"$root/usr/share/doc/$pkg/$changelog"
mkdir -p "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/$pkg" <<OVERRIDES
# These packages go to the fleet's own archive, not Debian's.
$pkg: initial-upload-closes-no-bugs
# systemctl is asked only what the unit is (show, is-active, is-enabled):
# every start, stop and reload goes through deb-systemd-invoke.
$pkg: maintainer-script-calls-systemctl [*]
OVERRIDES

# The part every maintainer script shares: the paths, the one-line refusal,
# the service's user and the checks of the directories before anything is
# written.
cat >"$work/common" <<COMMON
pkg=$pkg
store=$store
link=/usr/local/lib/msgreg
unit=msgregcached.service
mark=/run/kxmsgreg-registry.restart
say() { echo "\$pkg: \$*" >&2; }
# What a refusal leaves: before the unpack nothing, after it a package
# that dpkg keeps unconfigured.
outcome="nothing installed"
refuse() { say "\$*; \$outcome"; exit 1; }
systemd() { [ -d /run/systemd/system ]; }
# The service's user: the unit's effective setting (drop-ins included),
# else the one name the packages make.
service_user() {
	u=
	if systemd; then u=\$(systemctl show -p User --value "\$unit" 2>/dev/null || true); fi
	echo "\${u:-msgregcache}"
}
# A directory of the registry's path: a real directory (never a link) of
# root or of the service's user.
trusted_dir() {
	[ -e "\$1" ] || [ -L "\$1" ] || return 0
	[ ! -L "\$1" ] || refuse "\$1 is a symbolic link to \$(readlink "\$1"), refusing to write through it"
	[ -d "\$1" ] || refuse "\$1 is not a directory"
	owner=\$(stat -c %U "\$1")
	[ "\$owner" = root ] || [ "\$owner" = "\$(service_user)" ] ||
		refuse "\$1 belongs to \$owner, neither to root nor to the service's user \$(service_user)"
}
# set_aside FILE: FILE (a registry file no package installed) moved to
# \$store/.aside, a directory of root's that is checked first (the store
# is the service's user's: it could have put a link there).
set_aside() {
	a=\$store/.aside
	if [ -L "\$a" ] || { [ -e "\$a" ] && { [ ! -d "\$a" ] || [ "\$(stat -c %u "\$a")" != 0 ]; }; }; then
		rm -f "\$a" 2>/dev/null || refuse "\$a is not root's directory; remove it"
	fi
	mkdir -p -m 700 "\$a"
	mv -f "\$1" "\$a/"
	say "\$1 belongs to no package: moved to \$a/, not served"
}
is_registry_name() {
	case \$1 in mrmessages-??.bin|mrstringmap-??.bin|mrnumericmap-??.bin) return 0 ;; esac
	return 1
}
# The store and the library's directory, before anything is written: the
# link is the packages' own one or absent; a real directory there (an older
# installation's) holds nothing but registry files and .incoming.
check_layout() {
	trusted_dir /var/lib/kxmsgreg
	trusted_dir "\$store"
	if [ -L "\$link" ]; then
		[ "\$(readlink "\$link")" = "\$store" ] ||
			refuse "\$link is a symbolic link to \$(readlink "\$link"), not to \$store; remove it"
	elif [ -e "\$link" ]; then
		trusted_dir "\$link"
		for f in "\$link"/* "\$link"/.[!.]*; do
			[ -e "\$f" ] || [ -L "\$f" ] || continue
			n=\${f##*/}
			is_registry_name "\$n" || [ "\$n" = .incoming ] ||
				refuse "\$link holds \$n, which is no registry file: move it away"
		done
	fi
}
COMMON

# script NAME BODY: a maintainer script made of the shared part and its own.
script() {
  { echo '#!/bin/sh'; cat "$work/common" -; } >"$root/DEBIAN/$1"
  chmod 755 "$root/DEBIAN/$1"
}

script preinst <<'PREINST'
# Before dpkg unpacks the files: refuse a registry path that someone else
# prepared; a running cache service is stopped for the unpack (its indexes
# must not outlive the files they describe) and started again by postinst.
set -e
case "$1" in
install|upgrade)
	check_layout
	if systemd && systemctl --quiet is-active "$unit" 2>/dev/null; then
		deb-systemd-invoke stop "$unit" || true
		if systemctl --quiet is-active "$unit" 2>/dev/null; then
			say "msgregcached still runs (policy-rc.d?): it follows the unpack as a change by hand"
		else
			: >"$mark"
			# Lookups that read an index just before the stop.
			sleep 1
			say "msgregcached stopped for the unpack (lookups read the files meanwhile)"
		fi
	fi
	;;
esac
exit 0
PREINST

script postinst <<'POSTINST'
# The package's files are in the store: make the library's directory lead
# there, set aside every registry file no package installed, and give the
# files to the cache service: started again if preinst stopped it, told to
# reload if it runs, started for a first registry if it is enabled and
# waited for one, and left alone if the administrator stopped it.
set -e
[ "$1" = configure ] || exit 0
outcome="the package stays unconfigured"
check_layout
user=$(service_user)
if getent passwd "$user" >/dev/null; then
	# The service stages updates in the store and renames files into it.
	chown -h "$user:$user" "$store"
fi
if [ -d "$link" ] && [ ! -L "$link" ]; then
	# An older installation's directory of copies: no package owns them.
	for f in "$link"/mr*.bin; do
		[ -e "$f" ] || [ -L "$f" ] || continue
		set_aside "$f"
	done
	rm -rf "$link/.incoming"
	rmdir "$link"
fi
if [ ! -e "$link" ] && [ ! -L "$link" ]; then
	mkdir -p "${link%/*}"
	ln -sT "$store" "$link"
fi
for f in "$store"/mr*.bin; do
	[ -e "$f" ] || [ -L "$f" ] || continue
	if ! is_registry_name "${f##*/}" || ! dpkg-query -S "$f" >/dev/null 2>&1; then
		set_aside "$f"
	fi
done
if [ -e "$mark" ]; then
	rm -f "$mark"
	# This stop and start is the package's, not a service failing again
	# and again: it does not count against the unit's start limit.
	systemctl reset-failed "$unit" 2>/dev/null || true
	if deb-systemd-invoke start "$unit"; then
		say "msgregcached started again: it serves the new files"
	else
		say "msgregcached did not start again (systemctl status $unit): lookups read the files"
	fi
elif systemd && command -v msgregcached >/dev/null; then
	if systemctl --quiet is-active "$unit" 2>/dev/null; then
		if deb-systemd-invoke reload "$unit"; then
			say "msgregcached runs: reload requested; it follows the new files as changed by hand in any case"
		else
			say "msgregcached runs and could not be told to reload; it follows the new files as changed by hand"
		fi
	elif [ -z "$2" ] && [ "$(systemctl show -p ConditionResult --value "$unit")" != yes ]; then
		# Skipped until now for want of a registry (an enabled unit only).
		deb-systemd-invoke start "$unit" || say "msgregcached did not start (systemctl status $unit)"
	else
		say "msgregcached is stopped: not started (lookups read the files)"
	fi
fi
exit 0
POSTINST

script postrm <<'POSTRM'
# An unpack that failed brings the old files back, and the service preinst
# stopped. Purging the last set removes what the scripts set aside; without
# the service installed also the staging directory, the store and the link.
set -e
case "$1" in
abort-install|abort-upgrade)
	if [ -e "$mark" ]; then
		rm -f "$mark"
		deb-systemd-invoke start "$unit" || true
	fi
	;;
purge)
	for f in "$store"/mr*.bin; do
		[ -e "$f" ] && exit 0  # another set's files (or an administrator's)
	done
	rm -rf "$store/.aside"
	if ! command -v msgregcached >/dev/null; then
		rm -rf "$store/.incoming"
		rmdir "$store" /var/lib/kxmsgreg 2>/dev/null || true
		if [ -L "$link" ] && [ "$(readlink "$link")" = "$store" ] && [ ! -e "$store" ]; then
			rm -f "$link"
		fi
	fi
	;;
esac
exit 0
POSTRM

cat >"$root/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: all
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: libkxmsgreg9
Recommends: msgregcached
Provides: kxmsgreg-registry
Conflicts: kxmsgreg-registry
Replaces: kxmsgreg-registry
Section: misc
Priority: optional
Description: message registry $name for management controllers
$(fold -s -w 76 <<<"The compiled registry files of $name, in $store, where the library's \
registry directory /usr/local/lib/msgreg leads. One registry set is installed at a time: \
another one replaces this one. A running registry cache service is stopped while the files \
are unpacked and started again afterwards, so that lookups never combine an old index \
with a new file." | sed 's/ *$//; s/^/ /')
CONTROL
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
  >"$root/DEBIAN/md5sums"
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_all.deb" >/dev/null
echo "$out/${pkg}_${version}_all.deb"
