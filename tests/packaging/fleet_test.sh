#!/usr/bin/env bash
# A fleet that takes its updates from a signed repository: an apt
# repository made with reprepro and signed with a key made for the run (in
# a GNUPGHOME of its own), and 4 bookworm containers booted under systemd
# (systemd-nspawn --boot, no network but their own loopback) that trust it
# through signed-by, see it as file:///kxrepo (bound read-only) and
# install the library, the service, the tools and a registry package from
# it (and check that lookups are served from the cache). Then,
# twice, a newer registry package is published and every container
# updates at once with apt-get upgrade while two clients in each (root,
# and a member of the group msgregcache) check every answer
# (tests/packaging/fleet_client.c: the old text until the new one, then
# only the new one). In the second round a member of the group holds the
# cache's read lock in the first container during the update. Each round
# ends in one summary line: the lookups, the wrong answers (must be 0) and
# the time from the publication until every client in every container has
# answered every row with its new text. In the lock holder's container
# lookups are checked to come from the cache while the holder still holds.
#
# Usage: fleet_test.sh   (from the source tree, after scripts/package.sh amd64)
#   KXMR_FLEET_CONTAINERS  how many containers (default 4)
# Exit status 77: skipped, with the reason.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/packaging/debian_root.sh
debian_test fleet "containers" systemd-nspawn reprepro gpg cc
count=${KXMR_FLEET_CONTAINERS:-4}
hold_s=8

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${GNUPGHOME:-}" ]; then gpgconf --kill all 2>/dev/null || true; fi
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/regs" "$work/debs"

# Three registry versions: the sample, and the sample with every en, fr
# and de text marked [r2], then [r3].
export KXSUPT_NAME_PREFIX=kxfleet_$$_
cp -r "$debs/tree/samples/registry" "$work/regs/r1"
revised_registry "$msgreg" "[r2]" "$work/regs/r2" || fail "compiling [r2]"
revised_registry "$msgreg" "[r3]" "$work/regs/r3" || fail "compiling [r3]"
for v in 1 2 3; do
  scripts/registry-package.sh fleet "2027.$v" "$work/regs/r$v" "$work/debs" >/dev/null
done

# The clients' tables: every message in en, fr and de, its text in the
# registry before the round and after it.
ids=$(awk -F'"' '/"id":/ { id = $4 } /"message":/ { print id }' samples/sources/en.json)
text() { "$msgreg" -r "$work/regs/r$1" -l "$2" message "$3" a1 a2 2>/dev/null; }
for round in 1 2; do
  mkdir -p "$work/tables"
  for l in en fr de; do
    for id in $ids; do
      printf '%s\t%s\ta1\ta2\t%s\t%s\n' "$l" "$id" "$(text $round $l "$id")" "$(text $((round + 1)) $l "$id")"
    done
  done >"$work/tables/round$round"
  # Every row changes.
  awk -F'\t' '$5 == $6 { bad = 1 } END { exit bad }' "$work/tables/round$round" || fail "a row of round $round does not change"
done
rows=$(wc -l <"$work/tables/round1")

cc -O2 -Wall -Wextra -I"$src/include" tests/packaging/fleet_client.c -o "$work/fleet_client" \
  -L"$debs/tree/src" -lkxmsgreg -Wl,-rpath-link,"$debs/tree/platform" || fail "building the client"

# The repository and its key.
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'kxmsgreg fleet test <fleet@kxmsgreg.example.org>' \
  ed25519 sign 1d 2>"$work/gpg.log" || { cat "$work/gpg.log"; fail "making the signing key"; }
key=$(gpg --list-keys --with-colons 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }')
gpg --export "$key" >"$work/kxmsgreg-fleet.gpg"
repo=$work/repo
mkdir -p "$repo/conf"
cat >"$repo/conf/distributions" <<EOF
Origin: kxmsgreg-fleet
Label: kxmsgreg-fleet
Codename: fleet
Architectures: amd64
Components: main
Description: the fleet test's own archive
SignWith: $key
EOF
publish() { reprepro -b "$repo" --silent includedeb fleet "$@" >>"$work/reprepro.log" 2>&1 || { cat "$work/reprepro.log"; fail "reprepro"; }; }
publish "$debs"/libkxmsgreg9_*_amd64.deb "$debs"/libkxsupt1_*_amd64.deb "$debs"/libsecurecompat1_*_amd64.deb "$debs"/msgregcached_*_amd64.deb "$debs"/kxmsgreg-tools_*_amd64.deb \
  "$work/debs/kxmsgreg-registry-fleet_2027.1_all.deb"
[ -s "$repo/dists/fleet/InRelease" ] || fail "the repository is not signed"

# What runs in every container: install from the repository, then for each
# round start the clients, say ready, update when told, say done.
cat >"$work/kxfleet.sh" <<'FLEET'
#!/bin/sh
exec >/kxfleet/log 2>&1
say() { echo "$(date +%T.%N | cut -c1-12) $*"; }
result() { echo "$1" >/kxfleet/status; systemctl poweroff --no-block; exit 0; }
fail() { say "FAIL: $*"; journalctl -b --no-pager | tail -30; result "fail: $*"; }
waitfor() {  # FILE SECONDS
	n=0
	while [ ! -e "$1" ]; do
		sleep 0.05; n=$((n + 1))
		[ $n -lt $(($2 * 20)) ] || fail "waited $2 s for $1"
	done
}
export DEBIAN_FRONTEND=noninteractive
apt-get update -q || fail "apt-get update"
apt-get install -y -q libkxmsgreg9 msgregcached kxmsgreg-tools kxmsgreg-registry-fleet || fail "apt-get install"
systemctl is-active msgregcached.service || fail "the service does not run after the installation"
useradd -G msgregcache member
# The clients' lookups are the cache's: en from its image, fr and de (as a
# member of the group) from an image or an index.
cached() {
	for l in en fr de; do
		runuser -u member -- msgreg --log 1 -l $l message DSK1001 a1 a2 2>&1 | grep -q 'Cache opened' ||
			fail "$1: $l lookups are not served from the cache"
	done
}
cached "after the installation"
for round in 1 2; do
	d=/kxfleet/round$round
	waitfor $d/table 600
	/kxfleet-client $d/table $d/stop 300 >$d/root.out 2>$d/root.err &
	root=$!
	runuser -u member -- /kxfleet-client $d/table $d/stop 300 >$d/member.out 2>$d/member.err &
	member=$!
	holder=
	if [ -e $d/hold ]; then
		runuser -u member -- flock -s /dev/shm/2MRCCtrlRWLock sleep "$(cat $d/hold)" &
		holder=$!
		sleep 0.2
	fi
	: >$d/ready
	waitfor $d/go 600
	begun=$(date +%s%3N)
	apt-get update -q >$d/apt.log 2>&1 && apt-get upgrade -y -q >>$d/apt.log 2>&1 || fail "round $round: apt-get upgrade"
	ended=$(date +%s%3N)
	held=no
	if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
		held=yes
		cached "round $round, with the lock still held"
	fi
	echo "apt_ms $((ended - begun)) held_through $held state $(dpkg-query -W -f='${db:Status-Abbrev}${Version}' kxmsgreg-registry-fleet)" >$d/upgrade
	say "round $round: upgraded in $((ended - begun)) ms (holder still holding: $held)"
	: >$d/upgraded
	waitfor $d/stop 600
	wait $root $member
	[ -z "$holder" ] || wait $holder || true
	systemctl is-active msgregcached.service || fail "round $round: the service does not run after the update"
	cached "after round $round"
done
result pass
FLEET

base=$work/base
mkdir -p "$base"
tar -C "$base" -xf "$cache"
rm -f "$base/etc/apt/sources.list" "$base"/etc/apt/sources.list.d/*
mkdir -p "$base/etc/apt/keyrings" "$base/kxrepo" "$base/kxfleet"
install -m 644 "$work/kxmsgreg-fleet.gpg" "$base/etc/apt/keyrings/kxmsgreg-fleet.gpg"
cat >"$base/etc/apt/sources.list.d/kxmsgreg-fleet.sources" <<'EOF'
Types: deb
URIs: file:///kxrepo
Suites: fleet
Components: main
Signed-By: /etc/apt/keyrings/kxmsgreg-fleet.gpg
EOF
install -m 755 "$work/kxfleet.sh" "$base/kxfleet.sh"
install -m 755 "$work/fleet_client" "$base/kxfleet-client"
boot_unit "$base" kxfleet multi-user.target /kxfleet.sh

for i in $(seq 1 "$count"); do
  cp -a --reflink=auto "$base" "$work/c$i"
  mkdir -p "$work/ctl/c$i/round1" "$work/ctl/c$i/round2"
  echo "kxfleet$i" >"$work/c$i/etc/hostname"
  timeout 900 systemd-nspawn --quiet -D "$work/c$i" --boot --register=no --keep-unit --private-network \
    --machine="kxfleet$$-$i" --bind-ro="$repo:/kxrepo" --bind="$work/ctl/c$i:/kxfleet" \
    >"$work/nspawn-$i.log" 2>&1 &
  pids+=($!)
done
rm -rf "$base"

# waitall FILE SECONDS: until every container has FILE (or said why not).
waitall() {
  local i n=0 missing
  while :; do
    missing=0
    for i in $(seq 1 "$count"); do
      if [ -s "$work/ctl/c$i/status" ] && [ "$(cat "$work/ctl/c$i/status")" != pass ]; then
        cat "$work/ctl/c$i/log"; fail "container $i: $(cat "$work/ctl/c$i/status")"
      fi
      [ -e "$work/ctl/c$i/$1" ] || missing=$((missing + 1))
    done
    [ $missing = 0 ] && return 0
    n=$((n + 1))
    if [ $n -ge $(($2 * 20)) ]; then
      for i in $(seq 1 "$count"); do
        [ -e "$work/ctl/c$i/$1" ] || { echo "container $i:"; tail -20 "$work/ctl/c$i/log" 2>/dev/null || tail -20 "$work/nspawn-$i.log"; }
      done
      return 1
    fi
    sleep 0.05
  done
}

for round in 1 2; do
  for i in $(seq 1 "$count"); do
    [ $round = 2 ] && [ $i = 1 ] && echo "$hold_s" >"$work/ctl/c$i/round2/hold"
    cp "$work/tables/round$round" "$work/ctl/c$i/round$round/table"
  done
  if ! waitall "round$round/ready" 300; then
    [ $round = 1 ] && ! ls "$work"/ctl/c*/log >/dev/null 2>&1 && skip "no container booted: $(tail -3 "$work/nspawn-1.log")"
    fail "round $round: not every container got ready"
  fi
  # The clients look up the old texts a while first.
  sleep 2
  publish "$work/debs/kxmsgreg-registry-fleet_2027.$((round + 1))_all.deb"
  published=$(date +%s%3N)
  for i in $(seq 1 "$count"); do : >"$work/ctl/c$i/round$round/go"; done
  waitall "round$round/upgraded" 300 || fail "round $round: not every container upgraded"
  # A few passes more after the last update.
  sleep 2
  for i in $(seq 1 "$count"); do : >"$work/ctl/c$i/round$round/stop"; done
  lookups=0 wrong=0 last=0 unseen=0
  for i in $(seq 1 "$count"); do
    d=$work/ctl/c$i/round$round
    for who in root member; do
      n=0
      while [ ! -s "$d/$who.out" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
      read -r _ l _ w _ at <"$d/$who.out" || fail "container $i, round $round: no result from the $who client"
      [ ! -s "$d/$who.err" ] || { echo "container $i, $who:"; cat "$d/$who.err"; }
      lookups=$((lookups + l)) wrong=$((wrong + w))
      if [ "$at" = 0 ]; then unseen=$((unseen + 1)); elif [ "$at" -gt $last ]; then last=$at; fi
    done
    read -r _ apt_ms _ held _ state <"$d/upgrade"
    [ "$state" = "ii 2027.$((round + 1))" ] || fail "container $i, round $round: dpkg says '$state'"
    [ $round = 1 ] || [ $i != 1 ] ||
      holder="the member held the lock ${hold_s} s from before the update; the update took $((apt_ms)) ms (holder still holding when it ended: $held), dpkg: $state"
  done
  if [ $unseen = 0 ]; then
    serving="$(awk -v ms=$((last - published)) 'BEGIN { printf "%.1f s", ms / 1000 }') after the publication"
  else
    serving="never in $unseen of $((2 * count)) clients"
  fi
  case $round in
    1) what="$count containers, apt-get upgrade from the signed repository" ;;
    2) what="$count containers, lock held by a member in container 1" ;;
  esac
  echo "fleet round $round ($what): $lookups checked lookups of $rows rows, $wrong wrong, every container serving the new text $serving"
  [ $round = 1 ] || echo "fleet round 2, container 1: $holder"
  [ "$wrong" = 0 ] || fail "round $round: $wrong wrong answers"
  [ $unseen = 0 ] || fail "round $round: the new text was not served everywhere"
done

# Every container ends on its own once its last round is checked.
for i in $(seq 1 "$count"); do
  n=0
  while [ ! -s "$work/ctl/c$i/status" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
  [ "$(cat "$work/ctl/c$i/status" 2>/dev/null)" = pass ] || { cat "$work/ctl/c$i/log"; fail "container $i: $(cat "$work/ctl/c$i/status" 2>/dev/null)"; }
done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
echo "ok: fleet: $count containers from a signed repository (reprepro, signed-by), two updates with clients running: 0 wrong"
rm -rf "$work"/c* "$work/gnupg"
