#!/usr/bin/env bash
# The packages on a clean Debian system: a root made by mmdebstrap (kept as
# build/packages/debian-root.tar, made again when missing), the amd64
# packages installed into it with dpkg while no systemd runs (the maintainer
# scripts must make the user, the group, the registry store and the link to
# it, enable the unit and start nothing), then booted under a real systemd
# in a container (systemd-nspawn). Inside, a oneshot unit installs a
# registry package (the service, skipped until a registry is there, starts
# and serves a lookup from the cache; every served file belongs to the
# package), updates it while the service runs, with a member of the group
# holding the lock, under a policy-rc.d that forbids every action, with the
# service stopped by the administrator, replaces it by another registry
# set, refuses an update into a store of another user than the one a
# drop-in gives the unit, reads the unit's exposure, purges everything and
# checks that nothing is left. Its result goes to a bound folder and the
# container powers off.
#
# Before that, in a second root without the service, a table of registry
# directories prepared by another local user: each is refused with one
# line, or made harmless.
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
. tests/packaging/debian_root.sh
debian_test system "chroot, a container"

rm -rf "$work"
mkdir -p "$work/root" "$work/result" "$work/root/kxdebs"
root=$work/root
tar -C "$root" -xf "$cache"
for p in libkxmsgreg9 libkxsupt1 libsecurecompat1 msgregcached kxmsgreg-tools; do
  cp "$debs/${p}"_*_amd64.deb "$root/kxdebs/"
done

# Registry packages: the sample registry (1.0, and again as 3.0), the
# sample with every en, fr and de text changed (2.0), another set (extra)
# and a set of en and fr only.
sample=$debs/tree/samples/registry
revised_registry "$msgreg" "[r2]" "$work/v2" || fail "compiling the revised sample"
scripts/registry-package.sh sample 1.0 "$sample" "$root/kxdebs" >/dev/null
scripts/registry-package.sh sample 2.0 "$work/v2" "$root/kxdebs" >/dev/null
scripts/registry-package.sh sample 3.0 "$sample" "$root/kxdebs" >/dev/null
scripts/registry-package.sh extra 1.0 "$work/v2" "$root/kxdebs" >/dev/null
mkdir -p "$work/enfr" "$root/kxdebs/v1"
cp "$sample"/mr*-en.bin "$sample"/mr*-fr.bin "$work/enfr/"
scripts/registry-package.sh enfr 1.0 "$work/enfr" "$root/kxdebs" >/dev/null
cp "$sample/mrmessages-en.bin" "$root/kxdebs/v1/"

# 0. Registry directories that another local user prepared, in a root
# without the service (a copy of the clean one): each is refused with one
# line before anything is written, or made harmless.
attacks=$work/attacks
mkdir -p "$attacks"
tar -C "$attacks" -xf "$cache"
cp -r "$root/kxdebs" "$attacks/"
cp "$work/v2/mrmessages-de.bin" "$attacks/kxdebs/forged-de.bin"
chroot_run "$attacks" 'dpkg -i /kxdebs/libkxmsgreg9_*.deb /kxdebs/libkxsupt1_*.deb /kxdebs/libsecurecompat1_*.deb /kxdebs/kxmsgreg-tools_*.deb && useradd -m mallory' \
  >"$work/attacks.log" 2>&1 || { cat "$work/attacks.log"; fail "preparing the attacks' root"; }
# Each case: what mallory (or a mishap) prepared, as root in the chroot;
# the line the installation of kxmsgreg-registry-enfr (en and fr only) is
# refused with (empty: it installs); a check afterwards, in the chroot.
# Every case starts with no registry installed and /etc/victim saying
# "safe", and must leave /etc/victim so and write nothing into mallory's
# directory.
prepare_mallory='mkdir -p /home/mallory/reg && cp /kxdebs/forged-de.bin /home/mallory/reg/mrmessages-de.bin'
prepare_mallory+=' && ln -s /etc/victim /home/mallory/reg/.mrmessages-en.bin.new && chown -hR mallory: /home/mallory/reg'
not_forged='! msgreg -l de message DSK1001 sda 4 | grep -c "\[r2\]"'
aside='ls /var/lib/kxmsgreg/registry/.aside/mrmessages-de.bin'
while IFS='|' read -r what setup refusal after; do
  [ -n "$what" ] || continue
  out=$(chroot_run "$attacks" "rm -rf /usr/local/lib/msgreg /var/lib/kxmsgreg /home/mallory/reg && echo safe >/etc/victim &&
      $setup && dpkg -i /kxdebs/kxmsgreg-registry-enfr_1.0_all.deb" 2>&1) && rc=0 || rc=$?
  state=$(chroot "$attacks" dpkg-query -W -f='${db:Status-Abbrev}' kxmsgreg-registry-enfr 2>/dev/null || true)
  if [ -n "$refusal" ]; then
    [ $rc != 0 ] || fail "$what: installed ($out)"
    grep -Eq "^kxmsgreg-registry-enfr: .*$refusal.*; nothing installed$" <<<"$out" || fail "$what: not refused with one line: $out"
    case $state in ''|?n*) ;; *) fail "$what: dpkg says '$state' after a refusal" ;; esac
  else
    [ $rc = 0 ] || fail "$what: refused ($out)"
    [ "$state" = "ii " ] || fail "$what: dpkg says '$state'"
  fi
  chroot "$attacks" sh -c "[ \"\$(cat /etc/victim)\" = safe ] && ! ls /home/mallory/reg/mrmessages-en.bin 2>/dev/null && $after" \
    >"$work/after.log" 2>&1 || { cat "$work/after.log"; fail "$what: afterwards: $after"; }
  echo "ok: prepared directory: $what: ${refusal:+refused (}${refusal:-harmless}${refusal:+)}"
  chroot_run "$attacks" 'dpkg --purge kxmsgreg-registry-enfr' >/dev/null 2>&1 || true
done <<CASES
/usr/local/lib/msgreg a link to mallory's directory|$prepare_mallory && ln -s /home/mallory/reg /usr/local/lib/msgreg|/usr/local/lib/msgreg is a symbolic link to /home/mallory/reg|true
/usr/local/lib/msgreg mallory's directory with a forged mrmessages-de.bin|$prepare_mallory && mv /home/mallory/reg /usr/local/lib/msgreg|/usr/local/lib/msgreg belongs to mallory|! ls /usr/local/lib/msgreg/mrmessages-en.bin
/var/lib/kxmsgreg/registry a link to mallory's directory|$prepare_mallory && mkdir -p /var/lib/kxmsgreg && ln -s /home/mallory/reg /var/lib/kxmsgreg/registry|/var/lib/kxmsgreg/registry is a symbolic link|true
an older root-owned directory with a forged mrmessages-de.bin, then a package of en and fr|mkdir -p /usr/local/lib/msgreg && cp /kxdebs/forged-de.bin /usr/local/lib/msgreg/mrmessages-de.bin||$not_forged && $aside && [ \$(readlink /usr/local/lib/msgreg) = /var/lib/kxmsgreg/registry ]
no service, a link .mrmessages-en.bin.new to /etc/victim in an older root-owned directory|mkdir -p /usr/local/lib/msgreg && ln -s /etc/victim /usr/local/lib/msgreg/.mrmessages-en.bin.new|holds .mrmessages-en.bin.new, which is no registry file|true
no service, links mrmessages-en.bin.dpkg-new and .mrmessages-en.bin.new to /etc/victim in the store|mkdir -p /var/lib/kxmsgreg/registry && ln -s /etc/victim /var/lib/kxmsgreg/registry/mrmessages-en.bin.dpkg-new && ln -s /etc/victim /var/lib/kxmsgreg/registry/.mrmessages-en.bin.new||msgreg message DSK1001 sda 4 | grep -qx "Disk sda in slot 4 has failed."
an unowned mrmessages-de.bin in the store|mkdir -p /var/lib/kxmsgreg/registry && cp /kxdebs/forged-de.bin /var/lib/kxmsgreg/registry/mrmessages-de.bin||$not_forged && $aside
an unowned mrmessages-de.bin and a link .aside to /etc in the store|mkdir -p /var/lib/kxmsgreg/registry && cp /kxdebs/forged-de.bin /var/lib/kxmsgreg/registry/mrmessages-de.bin && ln -s /etc /var/lib/kxmsgreg/registry/.aside||$not_forged && $aside && [ ! -e /etc/mrmessages-de.bin ] && [ ! -L /var/lib/kxmsgreg/registry/.aside ]
CASES
rm -rf "$attacks"

# 1. Installed with no systemd running.
chroot_run "$root" 'dpkg -i /kxdebs/libkxmsgreg9_*.deb /kxdebs/libkxsupt1_*.deb /kxdebs/libsecurecompat1_*.deb /kxdebs/msgregcached_*.deb /kxdebs/kxmsgreg-tools_*.deb' \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i in the root"; }
chroot "$root" getent passwd msgregcache >/dev/null || fail "no user msgregcache after installation"
chroot "$root" getent group msgregcache >/dev/null || fail "no group msgregcache after installation"
got=$(chroot "$root" stat -c '%U:%G %a' /var/lib/kxmsgreg/registry /var/lib/kxmsgreg/registry/.incoming | tr '\n' ' ')
[ "$got" = "msgregcache:msgregcache 755 msgregcache:msgregcache 2770 " ] || fail "registry store and .incoming: $got"
[ "$(chroot "$root" readlink /usr/local/lib/msgreg)" = /var/lib/kxmsgreg/registry ] || fail "/usr/local/lib/msgreg does not lead to the store"
[ -L "$root/etc/systemd/system/multi-user.target.wants/msgregcached.service" ] || fail "the unit is not enabled"
echo "ok: installed without systemd: user, group, registry store ($got), /usr/local/lib/msgreg leads to it, unit enabled"

# 2. Under a real systemd in a container.
cat >"$root/kxcheck.sh" <<'CHECK'
#!/bin/sh
# Runs inside the container as a oneshot unit; says "pass" or "fail: why".
exec >/kxresult/log 2>&1
result() { echo "$1" >/kxresult/status; systemctl poweroff --no-block; exit 0; }
fail() { echo "FAIL: $*"; tail -20 /kxresult/dpkg.log 2>/dev/null; systemctl status msgregcached.service --no-pager; journalctl -b --no-pager | tail -40; result "fail: $*"; }
lookup() { msgreg --log 1 message DSK1001 sda 4 2>&1; }
cached() { lookup | grep -q 'Cache opened, using .* full cache'; }
state() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null; }
main_pid() { systemctl show -p MainPID --value msgregcached.service; }
# Every served registry file belongs to the package $1.
owned_by() {
	for f in /usr/local/lib/msgreg/mr*.bin; do
		got=$(dpkg-query -S "$(readlink -f "$f")" 2>&1) || fail "$f belongs to no package"
		[ "${got%%:*}" = "$1" ] || fail "$f: $got, not $1"
	done
}
show() { printf '%s\n' "$2" | sed "s|^|$1: |"; }  # label output
systemctl --quiet is-enabled msgregcached.service || fail "unit not enabled"
echo "ok: the unit is enabled after the installation"
systemctl --quiet is-active msgregcached.service && fail "the service runs with no registry"
echo "ok: with no registry installed the service is not running"
# dpkg's own lines go to dpkg.log beside the result.
dpkg -i /kxdebs/kxmsgreg-registry-sample_1.0_all.deb >>/kxresult/dpkg.log 2>&1 || fail "installing the registry package"
systemctl --quiet is-active msgregcached.service || fail "the registry package did not start the service"
echo "ok: the registry package started the service"
out=$(lookup); show "lookup after the first registry package" "$out"
echo "$out" | grep -q 'Cache opened, using .* full cache' || fail "lookup not served from the cache"
echo "$out" | grep -qx 'Disk sda in slot 4 has failed.' || fail "lookup text"
owned_by kxmsgreg-registry-sample
echo "ok: every served registry file belongs to kxmsgreg-registry-sample"
stat -c 'object %n: owner %U:%G, mode %a' /dev/shm/* || true
dpkg -i /kxdebs/kxmsgreg-registry-sample_2.0_all.deb >>/kxresult/dpkg.log 2>&1 || fail "installing the newer registry package"
systemctl --quiet is-active msgregcached.service || fail "the service does not run after the update"
echo "ok: the newer registry package installed, the service runs"
out=$(lookup); show "lookup after the newer registry package" "$out"
echo "$out" | grep -q 'Cache opened, using .* full cache' || fail "lookup after the update not served from the cache"
echo "$out" | grep -qx 'Disk sda in slot 4 has failed. \[r2\]' || fail "the new text is not served"
owned_by kxmsgreg-registry-sample
# A member of the group holds the read lock: the update installs at once,
# dpkg's state is true, and the new text is served from the cache.
useradd -G msgregcache member
runuser -u member -- flock -s /dev/shm/2MRCCtrlRWLock sleep 200 &
holder=$!
sleep 0.5
begun=$(date +%s)
timeout 60 dpkg -i /kxdebs/kxmsgreg-registry-sample_3.0_all.deb >>/kxresult/dpkg.log 2>&1 || fail "installing with the lock held"
took=$(( $(date +%s) - begun ))
kill $holder
[ "$(state kxmsgreg-registry-sample)" = "ii " ] || fail "dpkg says '$(state kxmsgreg-registry-sample)' after an update with the lock held"
lookup | grep -qx 'Disk sda in slot 4 has failed.' || fail "with the lock held: the update's text is not served"
cached || fail "with the lock held: not served from the cache"
echo "update with the lock held by a member: installed in $took s"
# Updates in quick succession are the package's stops and starts, not a
# service failing again and again: none meets the unit's start limit.
for v in 2.0 3.0 2.0 3.0 2.0 3.0; do
	dpkg -i /kxdebs/kxmsgreg-registry-sample_${v}_all.deb >/dev/null 2>&1 || fail "quick update to $v"
	systemctl --quiet is-active msgregcached.service || fail "after quick updates (to $v) the service does not run"
done
# policy-rc.d forbids every action: the service keeps running, follows the
# unpack as a change by hand, and the scripts say so.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
pid=$(main_pid)
out=$(dpkg -i /kxdebs/kxmsgreg-registry-sample_2.0_all.deb 2>&1) || fail "installing under a policy-rc.d that forbids: $out"
echo "$out"
rm /usr/sbin/policy-rc.d
echo "$out" | grep -q '^kxmsgreg-registry-sample: msgregcached still runs (policy-rc.d?)' || fail "the preinst did not say the service still runs"
[ "$(main_pid)" = "$pid" ] || fail "the service was restarted although policy-rc.d forbids it"
sleep 1
lookup | grep -qx 'Disk sda in slot 4 has failed. \[r2\]' || fail "under policy-rc.d: the new text is not served"
cached || fail "under policy-rc.d: not served from the cache"
dpkg -i /kxdebs/kxmsgreg-registry-sample_3.0_all.deb >/dev/null 2>&1 || fail "installing 3.0 again"
# The administrator stopped the service: an update leaves it stopped.
systemctl stop msgregcached.service
dpkg -i /kxdebs/kxmsgreg-registry-sample_2.0_all.deb >>/kxresult/dpkg.log 2>&1 || fail "installing with the service stopped"
systemctl --quiet is-active msgregcached.service && fail "an update started the service the administrator stopped"
echo "ok: an update leaves the service the administrator stopped stopped"
lookup | grep -qx 'Disk sda in slot 4 has failed. \[r2\]' || fail "the stopped service's files are not the new ones"
# msgregcached's own upgrade (the same package again) leaves the stopped
# service stopped, restarts a running one (the new program), and an
# installation after a removal starts it again.
dpkg -i /kxdebs/msgregcached_*.deb >>/kxresult/dpkg.log 2>&1 || fail "upgrading msgregcached with the service stopped"
systemctl --quiet is-active msgregcached.service && fail "msgregcached's upgrade started the service the administrator stopped"
echo "ok: msgregcached's upgrade leaves the service the administrator stopped stopped"
systemctl start msgregcached.service
pid=$(main_pid)
dpkg -i /kxdebs/msgregcached_*.deb >>/kxresult/dpkg.log 2>&1 || fail "upgrading msgregcached with the service running"
systemctl --quiet is-active msgregcached.service || fail "msgregcached's upgrade left the running service stopped"
[ "$(main_pid)" != "$pid" ] || fail "msgregcached's upgrade did not restart the running service"
cached || fail "after msgregcached's upgrade: not served from the cache"
echo "ok: msgregcached's upgrade restarts the running service (pid $pid, now $(main_pid)), served from the cache"
dpkg -r msgregcached >>/kxresult/dpkg.log 2>&1 || fail "removing msgregcached"
systemctl --quiet is-active msgregcached.service && fail "the service runs after msgregcached's removal"
dpkg -i /kxdebs/msgregcached_*.deb >>/kxresult/dpkg.log 2>&1 || fail "installing msgregcached again"
systemctl --quiet is-active msgregcached.service || fail "installing msgregcached again after its removal did not start the service"
echo "ok: msgregcached's removal stops the service, its installation again starts it"
# Another registry set takes the first one's place.
apt-get install -y /kxdebs/kxmsgreg-registry-extra_1.0_all.deb >>/kxresult/dpkg.log 2>&1 || fail "installing a second registry set"
state kxmsgreg-registry-sample | grep -q '^ii' && fail "the first registry set is still installed beside the second"
owned_by kxmsgreg-registry-extra
systemctl is-active msgregcached.service || fail "the service does not run after the second set replaced the first"
lookup | grep -qx 'Disk sda in slot 4 has failed. \[r2\]' || fail "the second set's text is not served"
cached || fail "the second set is not served from the cache"
echo "ok: a second registry set took the first one's place and is served from the cache"
# An administrator's update by hand goes through the running service too.
pid=$(main_pid)
msgregcached reload /kxdebs/v1/mrmessages-en.bin /usr/local/lib/msgreg || fail "reload as root"
out=$(lookup); show "lookup after root's reload" "$out"
[ "$(main_pid)" = "$pid" ] || fail "the service was restarted by a reload"
echo "$out" | grep -qx 'Disk sda in slot 4 has failed.' || fail "reload as root: $out"
# The service's user as the unit's drop-ins make it: a store of
# msgregcache's is then nobody's the packages trust, and an update is
# refused before the unpack with one line; dpkg keeps the installed set.
mkdir -p /etc/systemd/system/msgregcached.service.d
printf '[Service]\nUser=root\n' >/etc/systemd/system/msgregcached.service.d/user.conf
systemctl daemon-reload
out=$(dpkg -i /kxdebs/kxmsgreg-registry-extra_1.0_all.deb 2>&1) && fail "installed into a store of another user than the drop-in's"
echo "$out" | grep -qx "kxmsgreg-registry-extra: .* belongs to msgregcache, neither to root nor to the service's user root; nothing installed" ||
	fail "the drop-in's user is not the service's user: $out"
[ "$(state kxmsgreg-registry-extra)" = "ii " ] || fail "dpkg says '$(state kxmsgreg-registry-extra)' after a refused update"
rm -r /etc/systemd/system/msgregcached.service.d
systemctl daemon-reload
# What the service says: its start line names the directory and the files,
# status shows them (exit 0), and systemctl reload works without kill(1)
# (procps is not in this root): ExecReload is the service's own program.
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: installed: /usr/local/lib/msgreg, generation 1: en ' || fail "no start line saying what is served"
echo "ok: the start line names the directory and the locales served"
[ "$(systemctl show -p Type --value msgregcached.service)" = notify ] || fail "the unit is not Type=notify"
echo "ok: the unit is Type=notify"
msgregcached status >/dev/null || fail "msgregcached status"
msgregcached status | grep -qx 'file: mrmessages-en.bin [0-9]* bytes' || fail "status names no served file"
echo "ok: msgregcached status exits 0 and names the served files"
command -v kill >/dev/null && [ -x /bin/kill ] && echo "note: /bin/kill is there"
pid=$(main_pid)
systemctl reload msgregcached.service || fail "systemctl reload"
[ "$(systemctl show -p MainPID --value msgregcached.service)" = "$pid" ] || fail "the service was restarted by systemctl reload"
echo "ok: systemctl reload works without kill(1) and keeps the service's pid"
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: reload: 0 files changed' || fail "systemctl reload did not reach the service"
echo "ok: the service logged the reload"
systemd-analyze security msgregcached.service --no-pager | tail -1
dpkg --purge kxmsgreg-tools msgregcached kxmsgreg-registry-extra kxmsgreg-registry-sample >>/kxresult/dpkg.log 2>&1 || fail "purge"
echo "ok: kxmsgreg-tools, msgregcached and the registry sets purged"
systemctl --quiet is-active msgregcached.service && fail "the service runs after purge"
echo "ok: the service is not running after purge"
left=$(ls /dev/shm | tr '\n' ' ')
echo "objects in /dev/shm after purge: ${left:-none}"
[ -e /dev/shm/4MRCSmEnglish ] && fail "objects left after purge"
journalctl -u msgregcached.service --no-pager | grep -q 'msgregcached: stopped: /usr/local/lib/msgreg: the objects are removed' || fail "no stop line"
echo "ok: the service logged its stop"
left=$(ls -d /var/lib/kxmsgreg /usr/local/lib/msgreg 2>/dev/null; find / -xdev -path /kxdebs -prune -o -name 'mr*-??.bin' -print 2>/dev/null)
[ -z "$left" ] || fail "left after purge: $left"
[ -e /etc/systemd/system/multi-user.target.wants/msgregcached.service ] && fail "unit still enabled after purge"
msgreg=$(command -v msgreg) && fail "msgreg left after purge: $msgreg"
result pass
CHECK
chmod 755 "$root/kxcheck.sh"
boot_unit "$root" kxcheck "msgregcached.service systemd-tmpfiles-setup.service" /kxcheck.sh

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
       "took registry updates (with the lock held by a member: $(sed -n 's/.*held by a member: installed in //p' "$work/result/log")," \
       "stopped by the administrator: left stopped; policy-rc.d forbidding: kept running, followed by hand)," \
       "every served file owned by its package, the drop-in's user taken as the service's, a second set replaced" \
       "the first (exposure $exposure); purge left no unit, object, registry file, store or link"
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
printf "%s\n" "$out" | sed "s|^|lookup in the root: |"
grep -q 'Cache opened, using .* full cache' <<<"$out" || fail "lookup not served from the cache"
echo "ok: no container could be booted; ExecStart ($exec_start) ran as $user in the root and served a lookup from the cache"
rm -rf "$root"
