#!/usr/bin/env bash
# The gate of the 32-bit rig. Some machines of our kind run a kernel that
# cannot execute 32-bit programs at all (IA-32 emulation off), and there the
# 32-bit Wine cannot start either. The tests that run 32-bit code go through
# this gate: where the rig can run they run as if it were not there; where
# it cannot, they are reported as skipped with the reason, never passed.
#
#   rig32.sh run --answer FILE --elf32 ELF --exe32 EXE --prefix DIR
#                [--wine-run SCRIPT] -- COMMAND [ARGS...]
#     Probes (ELF: a trivial 32-bit Linux program; EXE: a trivial i686
#     Windows program, run by SCRIPT, scripts/wine-run.sh by default, with
#     the 32-bit Wine on prefix DIR), writes the answer line to FILE, then
#     runs COMMAND. Where the rig cannot run, prints the answer line and
#     exits 77 (the tests' SKIP_RETURN_CODE). A COMMAND that itself exits 77
#     fails with 1, so that a skip always means "this machine cannot".
#   rig32.sh summary FILE
#     Copies CTest's output from standard input and prints FILE's answer
#     line just before CTest's summary.
#
# A "can" answer is kept for the rest of the boot beside FILE (the kernel
# cannot change without one; probing Wine costs a prefix); a "cannot" is
# probed again each time.
# KAVIROS_RIG32_FORCE_CANNOT=1 answers "cannot" without probing and writes
# nothing: it exists for the test of the skip path alone.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
readonly skip_code=77
readonly ran="32-bit rig: run here"
readonly not_run="32-bit rig: not run here"

usage() {
  echo "usage: $0 run --answer FILE --elf32 ELF --exe32 EXE --prefix DIR" \
       "[--wine-run SCRIPT] -- COMMAND [ARGS...]" >&2
  echo "       $0 summary FILE" >&2
  exit 2
}

# The first line of a program's complaint, on one line of bounded length.
first_line() {
  local text="${1%%$'\n'*}"
  printf '%s' "${text:0:200}"
}

# Prints the answer line.
probe() {
  local elf32="$1" exe32="$2" prefix="$3" wine_run="$4" out rc=0
  out="$("$elf32" 2>&1)" || rc=$?
  if ((rc != 0)); then
    # bash reports an exec that the kernel refuses with ENOEXEC as 126.
    if ((rc == 126)) || [[ "$out" == *"Exec format error"* ]]; then
      echo "$not_run: this kernel cannot execute 32-bit programs"
    else
      echo "$not_run: a 32-bit program does not run (exit $rc): $(first_line "$out")"
    fi
    return
  fi
  rc=0
  out="$(KAVIROS_WINE_TIMEOUT=120 "$wine_run" --arch win32 --prefix "$prefix" \
         "$exe32" 2>&1)" || rc=$?
  local wineserver
  wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
  WINEPREFIX="$prefix" timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
  if ((rc != 0)); then
    echo "$not_run: the 32-bit Wine does not start (exit $rc): $(first_line "$out")"
    return
  fi
  echo "$ran"
}

run() {
  local answer="" elf32="" exe32="" prefix="" wine_run="$here/wine-run.sh"
  while [ $# -gt 0 ]; do
    case "$1" in
      --answer) answer="$2"; shift 2 ;;
      --elf32) elf32="$2"; shift 2 ;;
      --exe32) exe32="$2"; shift 2 ;;
      --prefix) prefix="$2"; shift 2 ;;
      --wine-run) wine_run="$2"; shift 2 ;;
      --) shift; break ;;
      *) usage ;;
    esac
  done
  if [ -z "$answer" ] || [ -z "$elf32" ] || [ -z "$exe32" ] ||
     [ -z "$prefix" ] || [ $# -eq 0 ]; then
    usage
  fi

  local line
  if [ -n "${KAVIROS_RIG32_FORCE_CANNOT:-}" ]; then
    echo "$not_run: this kernel cannot execute 32-bit programs" \
         "(forced by KAVIROS_RIG32_FORCE_CANNOT)"
    exit "$skip_code"
  fi
  local boot
  boot="$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)"
  mkdir -p "$(dirname "$answer")"
  exec 7>"$answer.lock"
  flock 7
  if [ "$(cat "$answer.can" 2>/dev/null)" = "$boot" ]; then
    line="$ran"
  else
    line="$(probe "$elf32" "$exe32" "$prefix" "$wine_run")"
    if [ "$line" = "$ran" ]; then echo "$boot" >"$answer.can"; fi
  fi
  echo "$line" >"$answer"
  exec 7>&-
  if [ "$line" != "$ran" ]; then
    echo "$line"
    exit "$skip_code"
  fi

  local rc=0
  "$@" || rc=$?
  if ((rc == skip_code)); then
    echo "rig32.sh: the test exited $skip_code, which would read as skipped: failed" >&2
    exit 1
  fi
  exit "$rc"
}

# CTest's summary begins with "N% tests passed" (or "No tests were found").
summary() {
  [ $# -eq 1 ] || usage
  local line printed=""
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -z "$printed" ] && [[ "$line" =~ ^[0-9]+%\ tests\ passed ||
                               "$line" == "No tests were found"* ]]; then
      if [ -s "$1" ]; then head -n 1 "$1"; fi
      printed=1
    fi
    printf '%s\n' "$line"
  done
}

case "${1:-}" in
  run) shift; run "$@" ;;
  summary) shift; summary "$@" ;;
  *) usage ;;
esac
