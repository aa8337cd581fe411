#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the whole
# suite under ASan+UBSan, the fuzzers for a bounded time, then the default
# build, which also cross-builds the Windows DLLs, checks them and runs the
# Windows test programs under Wine (64- and 32-bit), and whose tests include
# the soak under faults and the end-to-end run under valgrind.
#
# Each stage's duration is printed when it ends; the default suite's is
# CTest's own closing line, so the last line printed is CTest's summary. A
# run that goes past KAVIROS_TEST_MINUTES (75 by default) is stopped with a
# message that says so.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# One compiler cache for every build tree and clone on this machine: paths
# below the clone's parent are taken as relative, so that a clone beside
# the one a developer builds in hits the same entries.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
budget=$((${KAVIROS_TEST_MINUTES:-75} * 60))

stage() {
  local name="$1"
  shift
  local left=$((budget - SECONDS))
  local rc=0
  if ((left <= 0)); then left=1; fi
  local began=$SECONDS
  timeout --kill-after=30 "$left" "$@" || rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "test.sh: stopped in stage '$name': the whole run went past $((budget / 60)) minutes" >&2
    exit 124
  fi
  if ((rc != 0)); then
    echo "test.sh: stage '$name' failed (exit $rc) after $((SECONDS - began)) s" >&2
    exit "$rc"
  fi
  printf 'test.sh: stage %-16s %5d s  (run so far %d s)\n' "$name" $((SECONDS - began)) "$SECONDS"
}

# The last stage prints no line of its own: CTest closes with "Total Test
# time", its duration. Just before CTest's summary it prints the 32-bit
# rig's answer: on a machine whose kernel cannot run 32-bit programs, the
# tests that would run them are reported skipped, and this line says why.
stage_last() {
  local left=$((budget - SECONDS))
  local rc=0
  if ((left <= 0)); then left=1; fi
  timeout --kill-after=30 "$left" "$@" | ./scripts/rig32.sh summary "$rig32_answer" ||
    rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "test.sh: stopped in the default tests: the whole run went past $((budget / 60)) minutes" >&2
  fi
  exit "$rc"
}

stage install-deps ./scripts/install-deps.sh

stage asan-configure cmake --preset asan
stage asan-build cmake --build --preset asan -j "$jobs"
stage asan-tests ctest --preset asan -j "$jobs"

# The fuzzers (clang, libFuzzer, ASan+UBSan), each for a bounded time from
# its seeds: KAVIROS_FUZZ_SECONDS, 60 by default.
stage fuzz-configure cmake --preset fuzz
stage fuzz-build cmake --build --preset fuzz -j "$jobs"
stage fuzz-runs ctest --preset fuzz -j "$jobs"

stage default-configure cmake --preset default
stage default-build cmake --build --preset default -j "$jobs"
# The 32-bit rig's answer on this machine ("run here", or "not run here"
# and why), which its gate writes and the summary repeats.
rig32_answer=build/default/rig32-answer.txt
rm -f "$rig32_answer"
stage_last ctest --preset default -j "$jobs"
