#!/usr/bin/env bash
# The 32-bit rig's gate on stand-ins for its probes, so that both answers
# are shown on any machine: where the rig can run, the test runs and its
# result is its own; where it cannot, the test is skipped with the reason
# and never run. Then the summary filter's placement of the answer line.
#   rig32_gate_test.sh path/to/rig32.sh
set -uo pipefail
gate="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Stand-ins. A file the kernel refuses with ENOEXEC, as it refuses any
# 32-bit program where IA-32 emulation is off.
printf '\177ELF\001\001\001\000garbage\000\000\000' >"$work/refused-elf"
chmod +x "$work/refused-elf"
printf '#!/bin/sh\nexit 0\n' >"$work/elf-runs"
printf '#!/bin/sh\necho "wine: could not load kernel32.dll, status c0000135"\nexit 1\n' \
  >"$work/wine-fails"
printf '#!/bin/sh\nexit 0\n' >"$work/wine-starts"
chmod +x "$work/elf-runs" "$work/wine-fails" "$work/wine-starts"

# name | elf32 | wine-run | command exit | force | expected exit | expected output | command runs
cases=(
  "can, passes|elf-runs|wine-starts|0||0|ran the test|yes"
  "can, fails as before|elf-runs|wine-starts|3||3|ran the test|yes"
  "can, a test's own 77 is a failure|elf-runs|wine-starts|77||1|would read as skipped|yes"
  "kernel cannot|refused-elf|wine-starts|0||77|32-bit rig: not run here: this kernel cannot execute 32-bit programs|no"
  "Wine cannot|elf-runs|wine-fails|0||77|32-bit rig: not run here: the 32-bit Wine does not start (exit 1): wine: could not load kernel32.dll|no"
  "forced cannot|elf-runs|wine-starts|0|1|77|32-bit rig: not run here: this kernel cannot execute 32-bit programs (forced|no"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name elf wine code force want_rc want_out want_ran <<<"$entry"
  rm -f "$work/ran" "$work/answer" "$work/answer.can"
  rc=0
  out="$(env ${force:+KAVIROS_RIG32_FORCE_CANNOT=1} "$gate" run \
           --answer "$work/answer" --elf32 "$work/$elf" --exe32 probe.exe \
           --prefix "$work/prefix" --wine-run "$work/$wine" -- \
           sh -c "echo ran the test; touch '$work/ran'; exit $code" 2>&1)" || rc=$?
  [ "$rc" = "$want_rc" ] || fail "$name: exit $rc, want $want_rc; output: $out"
  [[ "$out" == *"$want_out"* ]] || fail "$name: output lacks '$want_out': $out"
  ran=no
  [ -e "$work/ran" ] && ran=yes
  [ "$ran" = "$want_ran" ] || fail "$name: the test ran: $ran, want $want_ran"
  # The answer file holds the line the test script prints; a forced answer
  # is not the machine's and is not written.
  if [ -n "$force" ]; then
    [ ! -e "$work/answer" ] || fail "$name: a forced answer was written"
  elif [ "$want_rc" = 77 ]; then
    [ "$(cat "$work/answer")" = "${out%%$'\n'*}" ] ||
      fail "$name: answer file '$(cat "$work/answer")' is not the printed line"
  else
    [ "$(cat "$work/answer")" = "32-bit rig: run here" ] ||
      fail "$name: answer file: $(cat "$work/answer" 2>&1)"
  fi
done

# A "can" is kept for the boot, a "cannot" is asked again: once Wine was
# seen to start, a Wine that fails later (a prefix in use) is not probed.
rm -f "$work/answer" "$work/answer.can"
"$gate" run --answer "$work/answer" --elf32 "$work/elf-runs" --exe32 x \
  --prefix "$work/prefix" --wine-run "$work/wine-starts" -- true ||
  fail "first probe of a machine that can"
"$gate" run --answer "$work/answer" --elf32 "$work/refused-elf" --exe32 x \
  --prefix "$work/prefix" --wine-run "$work/wine-fails" -- true ||
  fail "a kept 'can' was probed again"
rm -f "$work/answer.can"
rc=0
"$gate" run --answer "$work/answer" --elf32 "$work/refused-elf" --exe32 x \
  --prefix "$work/prefix" --wine-run "$work/wine-fails" -- true >/dev/null || rc=$?
[ "$rc" = 77 ] || fail "'cannot' after the kept answer is gone: exit $rc"

# The summary filter: the answer line just before CTest's summary, every
# other line as it came, CTest's last line last.
printf '32-bit rig: not run here: this kernel cannot execute 32-bit programs\n' \
  >"$work/answer"
ctest_out='      Start  1: a
1/2 Test  #1: a ....   Passed    0.01 sec
2/2 Test  #2: b ....***Skipped   0.01 sec
32-bit rig: not run here: this kernel cannot execute 32-bit programs

100% tests passed, 0 tests failed out of 2

Total Test time (real) =   0.02 sec'
want="${ctest_out/$'\n\n'100%/$'\n\n'32-bit rig: not run here: this kernel cannot execute 32-bit programs$'\n'100%}"
got="$(printf '%s\n' "$ctest_out" | "$gate" summary "$work/answer")"
[ "$got" = "$want" ] || fail "summary: got
$got
want
$want"
got="$(printf '%s\n' "$ctest_out" | "$gate" summary "$work/absent")"
[ "$got" = "$ctest_out" ] || fail "summary without an answer changed the output: $got"

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all gate cases passed"
