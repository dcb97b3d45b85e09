# Shared by the tests that install the packages on a Debian root (sourced,
# from the source tree; sets nothing but functions).

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# debian_test NAME WHY-ROOT [TOOL...]: the start of such a test. Sets src,
# debs (the amd64 packages), work (build/packages/NAME), cache (the root's
# tarball, made when missing) and msgreg (the build tree's); skips without
# root or a TOOL, fails without the packages.
debian_test() {
  src=$PWD
  debs=$src/build/packages/amd64
  work=$src/build/packages/$1
  cache=$src/build/packages/debian-root.tar
  msgreg=$debs/tree/tools/msgreg
  [ "$(id -u)" = 0 ] || skip "needs root ($2)"
  local tool why
  for tool in "${@:3}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
  done
  ls "$debs"/msgregcached_*_amd64.deb >/dev/null 2>&1 || fail "no packages in $debs: run scripts/package.sh amd64"
  [ -x "$msgreg" ] || fail "no $msgreg"
  why=$(debian_root "$cache") || { [ $? = 77 ] && skip "$why"; fail "$why"; }
}

# debian_root TAR: makes the bookworm root TAR with mmdebstrap when it is
# missing (kept: about 20 s once). Status 77 with the reason when it cannot.
debian_root() {
  local tar=$1 part
  [ -s "$tar" ] && return 0
  rm -rf "$tar"
  command -v mmdebstrap >/dev/null || { echo "mmdebstrap is not installed (scripts/install-deps.sh installs it)"; return 77; }
  echo "making a Debian root (once; kept as $tar)"
  # mmdebstrap writes a tarball when the name ends in .tar.
  part=${tar%.tar}.part.tar
  rm -rf "$part"
  timeout 600 mmdebstrap --quiet --variant=apt --include=systemd,systemd-sysv,dbus,libstdc++6,libgettextpo0 \
    bookworm "$part" || { echo "mmdebstrap could not make a root (no package registry?)"; return 77; }
  mv "$part" "$tar"
}

# revised_registry MSGREG MARK OUT: the sample registry with MARK put at
# the end of every message text of en, fr and de, compiled into OUT.
revised_registry() {
  local msgreg=$1 mark=$2 out=$3 l
  rm -rf "$out" "$out.sources"
  mkdir -p "$out" "$out.sources"
  cp samples/sources/*.json "$out.sources/"
  for l in en fr de; do
    sed -i -E "s/^( *\"message\": \".*)\"(,?)\$/\\1 $mark\"\\2/" "$out.sources/$l.json"
  done
  grep -qF "has failed. $mark\"" "$out.sources/en.json" || { echo "the sample's texts are not where the test expects them"; return 1; }
  "$msgreg" compile -o "$out" "$out.sources"/*.json >"$out.log" 2>&1 || { cat "$out.log"; return 1; }
}

# chroot_run ROOT COMMAND: a command in the root with its own /proc (as
# image builders give a chroot), in a mount name space of its own.
chroot_run() {
  unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && chroot "$1" sh -c "$2"' sh "$1" "$2"
}

# boot_unit ROOT NAME AFTER SCRIPT: a oneshot unit NAME.service that runs
# SCRIPT (a path in the root) once the root boots, after the units AFTER.
boot_unit() {
  printf '[Unit]\nDescription=%s\nAfter=%s\n[Service]\nType=oneshot\nExecStart=%s\n' "$2" "$3" "$4" \
    >"$1/etc/systemd/system/$2.service"
  mkdir -p "$1/etc/systemd/system/multi-user.target.wants"
  ln -sf "../$2.service" "$1/etc/systemd/system/multi-user.target.wants/$2.service"
}
