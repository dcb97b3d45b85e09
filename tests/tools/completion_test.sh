#!/usr/bin/env bash
# The bash completion of msgreg offers what each place of a command line
# takes: commands, options (those of the command), locale codes, value types.
# Usage: completion_test.sh COMPLETION_FILE
# Exit status 77: skipped (bash-completion is not installed).
set -uo pipefail
completion=$1
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "SKIP: $framework is not installed"; exit 77; }

# shellcheck disable=SC1090
. "$framework" 2>/dev/null
# shellcheck disable=SC1090
. "$completion"

# Completes the words of `line` (its last word is the one being completed)
# and prints the candidates, sorted, on one line.
complete_line() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _msgreg msgreg "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {  # line expected
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1': got '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}

check "msgreg " "category compile content context dump export help import message po severity subcategory validate values"
check "msgreg va" "validate values"
check "msgreg -l " "de en es fr ja zh"
check "msgreg --locale f" "fr"
check "msgreg message X -l j" "ja"
check "msgreg values " "10 9 cat chassisled ctxcode ledicon revnumstr severity subcat"
check "msgreg -l fr values le" "ledicon"
check "msgreg compile --s" "--strict"
check "msgreg compile --no" "--no-fill"
check "msgreg content --n" "--numbers"
check "msgreg message --n" ""
check "msgreg --js" "--json"
check "msgreg --ver" "--version"
check "msgreg --log " "0 1 2 3 4 5 crit debug error info off warn"
check "msgreg help com" "compile"
check "msgreg import " "redfish"
check "msgreg export -o x.json r" "redfish"
check "msgreg export redfish --p" "--prefix"
check "msgreg import redfish --p" ""
check "msgreg import redfish --s" "--strict"
check "msgreg export redfish --no" "--no-fill"
check "msgreg po " "export import"
check "msgreg po export --l" "--locale --log"
[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
