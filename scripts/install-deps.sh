#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Needs root (or sudo) only when something is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev googletest libbenchmark-dev nlohmann-json3-dev
      clang libclang-rt-14-dev g++-powerpc-linux-gnu qemu-user
      libgettextpo-dev gettext scdoc python3-jsonschema python3-matplotlib lintian
      dpkg-dev debhelper fakeroot bash-completion mmdebstrap systemd-container reprepro gnupg)
[ "${1:-}" = "--minimal" ] && pkgs=(cmake ninja-build g++ pkg-config nlohmann-json3-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
