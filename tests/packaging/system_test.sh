#!/usr/bin/env bash
# The packages on a clean Debian system: a root made by mmdebstrap (kept as
# build/packages/debian-root.tar, made again when missing), the amd64
# packages installed into it with dpkg while no systemd runs (the maintainer
# scripts must make the user, the group and the registry directory, enable
# the unit and start nothing), then booted under a real systemd in a
# container (systemd-nspawn). Inside, a oneshot unit installs a registry
# package (the service, skipped until a registry is there, starts and serves
# a lookup from the cache), installs a newer registry package while the
# service runs (the update goes through msgregcached reload: the same
# service serves the new text), reads the unit's exposure, purges the
# service and checks what is left. Its result goes to a bound folder and the
# container powers off.
#
# Where no container can be booted, the service's ExecStart runs as the
# unit's user inside the root (private mount and IPC name spaces) and a
# lookup must be served from the cache. The test says which it did.
#
# Usage: system_test.sh   (from the source tree, after scripts/package.sh amd64)
#   KXMR_NO_CONTAINER=1  take the fallback even where a container boots
# Exit status 77: skipped, with the reason.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
debs=$src/build/packages/amd64
work=$src/build/packages/system
cache=$src/build/packages/debian-root.tar
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root (chroot, a container)"
ls "$debs"/msgregcached_*_amd64.deb >/dev/null 2>&1 || fail "no packages in $debs: run scripts/package.sh amd64"
msgreg=$debs/tree/tools/msgreg
[ -x "$msgreg" ] || fail "no $msgreg"

if [ ! -f "$cache" ] || [ ! -s "$cache" ]; then
  rm -rf "$cache"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (scripts/install-deps.sh installs it)"
  echo "making a Debian root (once; kept as $cache)"
  # mmdebstrap writes a tarball when the name ends in .tar.
  part=${cache%.tar}.part.tar
  rm -rf "$part"
  timeout 600 mmdebstrap --quiet --variant=apt --include=systemd,systemd-sysv,dbus,libstdc++6,libgettextpo0 \
    bookworm "$part" || skip "mmdebstrap could not make a root (no package registry?)"
  mv "$part" "$cache"
fi

rm -rf "$work"
mkdir -p "$work/root" "$work/result" "$work/root/kxdebs"
root=$work/root
tar -C "$root" -xf "$cache"
cp "$debs"/libkxmsgreg9_*_amd64.deb "$debs"/msgregcached_*_amd64.deb "$debs"/kxmsgreg-tools_*_amd64.deb "$root/kxdebs/"

# Two versions of a registry package: the sample registry, and the sample
# with one English text changed.
scripts/registry-package.sh sample 1.0 "$debs/tree/samples/registry" "$root/kxdebs" >/dev/null
mkdir -p "$root/kxdebs/v1"
cp "$debs/tree/samples/registry/mrmessages-en.bin" "$root/kxdebs/v1/"
mkdir -p "$work/v2/sources" "$work/v2/registry"
cp samples/sources/*.json "$work/v2/sources/"
sed -i 's/"Disk ~~1~ in slot ~~2~ has failed\."/"Disk ~~1~ in slot ~~2~ has failed (revised)."/' "$work/v2/sources/en.json"
grep -q 'has failed (revised)' "$work/v2/sources/en.json" || fail "the sample's text of DSK1001 is not where the test expects it"
"$msgreg" compile -o "$work/v2/registry" "$work/v2/sources"/*.json >"$work/v2/compile.log" 2>&1 ||
  { cat "$work/v2/compile.log"; fail "compiling the revised sample"; }
scripts/registry-package.sh sample 2.0 "$work/v2/registry" "$root/kxdebs" >/dev/null

# chroot_run COMMAND: a command in the root with its own /proc (as image
# builders give a chroot), in a mount name space of its own.
chroot_run() {
  unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && chroot "$1" sh -c "$2"' sh "$root" "$1"
}

# 1. Installed with no systemd running.
chroot_run 'dpkg -i /kxdebs/libkxmsgreg9_*.deb /kxdebs/msgregcached_*.deb /kxdebs/kxmsgreg-tools_*.deb' \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i in the root"; }
chroot "$root" getent passwd msgregcache >/dev/null || fail "no user msgregcache after installation"
chroot "$root" getent group msgregcache >/dev/null || fail "no group msgregcache after installation"
got=$(chroot "$root" stat -c '%U:%G %a' /usr/local/lib/msgreg /usr/local/lib/msgreg/.incoming | tr '\n' ' ')
[ "$got" = "msgregcache:msgregcache 755 msgregcache:msgregcache 2770 " ] || fail "registry directory and .incoming: $got"
[ -L "$root/etc/systemd/system/multi-user.target.wants/msgregcached.service" ] || fail "the unit is not enabled"
echo "ok: installed without systemd: user, group, registry directory ($got), unit enabled"

# 2. Under a real systemd in a container.
cat >"$root/kxcheck.sh" <<'CHECK'
#!/bin/sh
# Runs inside the container as a oneshot unit; says "pass" or "fail: why".
exec >/kxresult/log 2>&1
result() { echo "$1" >/kxresult/status; systemctl poweroff --no-block; exit 0; }
fail() { echo "FAIL: $*"; systemctl status msgregcached.service --no-pager; journalctl -b --no-pager | tail -40; result "fail: $*"; }
lookup() { msgreg --log 1 message DSK1001 sda 4 2>&1; }
systemctl is-enabled msgregcached.service || fail "unit not enabled"
systemctl is-active msgregcached.service && fail "the service runs with no registry"
dpkg -i /kxdebs/kxmsgreg-registry-sample_1.0_all.deb || fail "installing the registry package"
systemctl is-active msgregcached.service || fail "the registry package did not start the service"
pid=$(systemctl show -p MainPID --value msgregcached.service)
out=$(lookup); echo "$out"
echo "$out" | grep -q 'Cache opened, using .* full cache' || fail "lookup not served from the cache"
echo "$out" | grep -qx 'Disk sda in slot 4 has failed.' || fail "lookup text"
stat -c '%n %U:%G %a' /dev/shm/* || true
dpkg -i /kxdebs/kxmsgreg-registry-sample_2.0_all.deb || fail "installing the newer registry package"
[ "$(systemctl show -p MainPID --value msgregcached.service)" = "$pid" ] || fail "the service was restarted for the update"
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: updated' || fail "the service did not take the update"
out=$(lookup); echo "$out"
echo "$out" | grep -q 'Cache opened, using .* full cache' || fail "lookup after the update not served from the cache"
echo "$out" | grep -qx 'Disk sda in slot 4 has failed (revised).' || fail "the new text is not served"
# The objects the confined service made in /dev/shm serve other users too:
# one outside the group reads the English segment.
out=$(runuser -u nobody -- msgreg --log 1 message DSK1001 sda 4 2>&1); echo "$out"
echo "$out" | grep -q 'Cache opened, using .* full cache' || fail "a user outside the group is not served from the cache"
# An update by root by hand goes through the running service as well.
msgregcached reload /kxdebs/v1/mrmessages-en.bin /usr/local/lib/msgreg || fail "reload as root"
out=$(lookup); echo "$out"
[ "$(systemctl show -p MainPID --value msgregcached.service)" = "$pid" ] || fail "the service was restarted by a reload"
echo "$out" | grep -qx 'Disk sda in slot 4 has failed.' || fail "reload as root: $out"
# What the service says: its start line names the directory and the files,
# status shows them (exit 0), and systemctl reload works without kill(1)
# (procps is not in this root): ExecReload is the service's own program.
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: installed: /usr/local/lib/msgreg, generation 1: en ' || fail "no start line saying what is served"
[ "$(systemctl show -p Type --value msgregcached.service)" = notify ] || fail "the unit is not Type=notify"
msgregcached status || fail "msgregcached status"
msgregcached status | grep -qx 'file: mrmessages-en.bin [0-9]* bytes' || fail "status names no served file"
command -v kill >/dev/null && [ -x /bin/kill ] && echo "note: /bin/kill is there"
systemctl reload msgregcached.service || fail "systemctl reload"
[ "$(systemctl show -p MainPID --value msgregcached.service)" = "$pid" ] || fail "the service was restarted by systemctl reload"
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: reload: 0 files changed' || fail "systemctl reload did not reach the service"
systemd-analyze security msgregcached.service --no-pager | tail -1
dpkg --purge kxmsgreg-tools msgregcached || fail "purge"
systemctl is-active msgregcached.service && fail "the service runs after purge"
ls /dev/shm
[ -e /dev/shm/4MRCSmEnglish ] && fail "objects left after purge"
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: stopped: /usr/local/lib/msgreg: the objects are removed' || fail "no stop line"
[ -e /usr/local/lib/msgreg/.incoming ] && fail ".incoming left after purge"
[ -e /etc/systemd/system/multi-user.target.wants/msgregcached.service ] && fail "unit still enabled after purge"
msgreg=$(command -v msgreg) && fail "msgreg left after purge: $msgreg"
result pass
CHECK
chmod 755 "$root/kxcheck.sh"
cat >"$root/etc/systemd/system/kxcheck.service" <<'UNIT'
[Unit]
Description=Package checks
After=msgregcached.service systemd-tmpfiles-setup.service
[Service]
Type=oneshot
ExecStart=/kxcheck.sh
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf ../kxcheck.service "$root/etc/systemd/system/multi-user.target.wants/kxcheck.service"

booted=0
if [ -n "${KXMR_NO_CONTAINER:-}" ]; then
  echo "KXMR_NO_CONTAINER is set: no container is booted"
elif command -v systemd-nspawn >/dev/null; then
  rc=0
  timeout 300 systemd-nspawn --quiet -D "$root" --boot --register=no --keep-unit \
    --bind="$work/result:/kxresult" >"$work/nspawn.log" 2>&1 || rc=$?
  if [ -s "$work/result/status" ]; then
    booted=1
  else
    echo "systemd-nspawn could not boot the root (status $rc):"; tail -20 "$work/nspawn.log"
  fi
else
  echo "systemd-nspawn is not installed (package systemd-container)"
fi

if [ $booted = 1 ]; then
  cat "$work/result/log"
  status=$(cat "$work/result/status")
  [ "$status" = pass ] || fail "in the container: $status"
  exposure=$(sed -n 's/.*Overall exposure level for msgregcached.service: \([0-9.]*\).*/\1/p' "$work/result/log")
  echo "ok: under systemd in a container: the service started from its package, served lookups from the cache," \
       "took a registry package's update (exposure $exposure); purge removed the unit, the objects and .incoming"
  rm -rf "$root"  # kept only when a check failed
  exit 0
fi

# 3. Fallback: the unit's ExecStart as the unit's user inside the root, in
# private mount and IPC name spaces (a /dev/shm of its own).
command -v unshare >/dev/null || skip "neither a container nor unshare"
chroot "$root" sh -c 'dpkg -i /kxdebs/kxmsgreg-registry-sample_1.0_all.deb' >"$work/registry.log" 2>&1 ||
  { cat "$work/registry.log"; fail "registry package in the root"; }
exec_start=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/msgregcached.service")
user=$(sed -n 's/^User=//p' "$root/usr/lib/systemd/system/msgregcached.service")
out=$(unshare --mount --ipc --fork sh -c '
  mount -t tmpfs tmpfs "$1/dev/shm" 2>/dev/null || { mkdir -p "$1/dev/shm" && mount -t tmpfs tmpfs "$1/dev/shm"; }
  mount -t proc proc "$1/proc"
  chroot "$1" runuser -u "$2" -- $3 --once >/dev/null || exit 3
  chroot "$1" msgreg --log 1 message DSK1001 sda 4 2>&1' sh "$root" "$user" "$exec_start") ||
  skip "no private name spaces here either: $out"
echo "$out"
grep -q 'Cache opened, using .* full cache' <<<"$out" || fail "lookup not served from the cache"
echo "ok: no container could be booted; ExecStart ($exec_start) ran as $user in the root and served a lookup from the cache"
rm -rf "$root"
