#!/usr/bin/env bash
# The registry library loads on a platform whose libkxsupt offers only the
# eleven platform calls: every symbol it needs from libkxsupt without a weak
# reference is defined by the basic platform library, and that library
# defines nothing the registry library does not need.
# Usage: check_platform_calls.sh NM LIBRARY BASIC_PLATFORM_LIB
set -euo pipefail
nm=$1 lib=$2 basic=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$nm" -D --undefined-only "$lib" | awk '$1 == "U" && $2 ~ /^SM/ { print $2 }' | sort -u > "$tmp/hard"
"$nm" -D --defined-only "$basic" | awk '$2 == "T" { print $3 }' | sort -u > "$tmp/basic"
if ! diff -u "$tmp/basic" "$tmp/hard" > "$tmp/diff"; then
  echo "the library's hard platform imports (+) differ from the basic platform's calls (-):"
  cat "$tmp/diff"
  exit 1
fi
echo "hard platform imports: $(wc -l < "$tmp/hard"); weak:" \
  $("$nm" -D --undefined-only "$lib" | awk '$1 == "w" && $2 ~ /^SM/ { print $2 }')
