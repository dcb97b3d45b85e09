#!/usr/bin/env bash
# Checks the built shared library from outside, as the dynamic linker sees it:
#  - it defines exactly the functions of exports.txt, and nothing else;
#  - its soname is libkxmsgreg.so.9;
#  - (plain builds) it needs only libc and the two platform libraries, and
#    every symbol it leaves undefined comes from one of them.
# Usage: check_library.sh NM READELF LIBRARY EXPORTS PLATFORM_LIB... [--plain]
set -euo pipefail
nm=$1 readelf=$2 lib=$3 exports=$4
shift 4
plain=0
platform=()
for a in "$@"; do
  if [ "$a" = "--plain" ]; then plain=1; else platform+=("$a"); fi
done
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$nm" -D --defined-only "$lib" | awk '$2 == "T" || $2 == "W" || $2 == "i" { sub(/@.*/, "", $3); print $3 }' \
  | sort -u > "$tmp/defined"
sort -u "$exports" > "$tmp/wanted"
if ! diff -u "$tmp/wanted" "$tmp/defined" > "$tmp/diff"; then
  echo "exported functions differ from exports.txt (- wanted, + defined):"
  cat "$tmp/diff"
  fail=1
fi
others=$("$nm" -D --defined-only "$lib" | awk '$2 != "T" && $2 != "W" && $2 != "i" && $2 != "A" { print $3 }' || true)
if [ -n "$others" ]; then
  echo "the library exports data or other symbols: $others"
  fail=1
fi

soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libkxmsgreg.so.9" ]; then
  echo "soname is '$soname', not libkxmsgreg.so.9"
  fail=1
fi

if [ $plain -eq 1 ]; then
  needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  if [ "$needed" != "libc.so.6 libkxsupt.so.1 libsecurecompat.so.1 " ]; then
    echo "the library needs '$needed', not just libc and the platform libraries"
    fail=1
  fi
  for p in "${platform[@]}"; do
    "$nm" -D --defined-only "$p" | awk '{ print $3 }'
  done | sed 's/@.*//' | sort -u > "$tmp/platform"
  "$nm" -D --undefined-only "$lib" | awk '$1 == "U" { print $2 }' > "$tmp/undefined"
  while read -r sym; do
    case $sym in
      *@GLIBC_*) continue ;;
    esac
    if ! grep -qx "$sym" "$tmp/platform"; then
      echo "undefined symbol from outside libc and the platform libraries: $sym"
      fail=1
    fi
  done < "$tmp/undefined"
fi

if [ $fail -eq 0 ]; then
  echo "library checks: 1 passed, 0 failed"
else
  echo "library checks: 0 passed, 1 failed"
fi
exit $fail
