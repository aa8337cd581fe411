#!/bin/bash
# The bash completions of melbax and r2600-sim, run as bash runs them.
set -u
source "$1"
source "$2"
failures=0

# complete FUNCTION WORD...: the replies for the last word, cursor at the end.
complete_words() {
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function"
  echo "${COMPREPLY[*]}"
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  if [[ $got != "$want" ]]; then
    echo "FAIL: $* -> '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
expect "--parity" _melbax melbax --par
expect "none odd even mark space" _melbax melbax --parity ""
expect "1 1.5 2" _melbax melbax --stop-bits ""
expect "read reset" _melbax melbax -p pts/3 re
expect "scan" _melbax melbax -p pts/3 sc
expect "--stop-bits --stations" _melbax melbax -p pts/3 scan --st
expect "--settings" _melbax melbax -p pts/3 scan --se
expect "" _melbax melbax -p pts/3 scan --stations ""
expect "--json" _melbax melbax -p pts/3 read --js
expect "" _melbax melbax -p pts/3 read 0110
# "0110:in" arrives as the words 0110, :, in.
COMP_WORDS=(melbax read 0110 : in)
COMP_CWORD=4
COMP_LINE="melbax read 0110:in"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_melbax
[[ "${COMPREPLY[*]}" == "int16 int32" ]] ||
  { echo "FAIL: 0110:in -> '${COMPREPLY[*]}'"; failures=$((failures + 1)); }
# "--settings 9600:8" arrives as --settings, 9600, :, 8: no type there.
COMP_WORDS=(melbax scan --settings 9600 : 8)
COMP_CWORD=5
COMP_LINE="melbax scan --settings 9600:8"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_melbax
[[ "${COMPREPLY[*]}" == "" ]] ||
  { echo "FAIL: --settings 9600:8 -> '${COMPREPLY[*]}'"; failures=$((failures + 1)); }
COMP_WORDBREAKS=$' \t\n'
expect "0110:bit 0110:block" _melbax melbax read 0110:b
expect "" _melbax melbax scan --settings 9600:b

expect "--freeze --frame-gap --fault" _r2600_sim r2600-sim --f
expect "silence= station= status=" _r2600_sim r2600-sim --fault s
expect "--exit-on-eof" _r2600_sim r2600-sim --stations 01 --exit

[[ $(complete -p melbax) == *_melbax* ]] || { echo "FAIL: melbax not registered"; failures=$((failures + 1)); }
[[ $(complete -p r2600-sim) == *_r2600_sim* ]] || { echo "FAIL: r2600-sim not registered"; failures=$((failures + 1)); }

exit $((failures > 0))
