# Shared by the tests that install the packages on a Debian root (sourced,
# from the source tree; sets nothing but functions).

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
