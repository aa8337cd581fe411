#!/usr/bin/env bash
# Builds the benchmarks in Release and prints every figure as `name: value`:
# the machine; micro-benchmarks of the driver on port doubles (ns per
# operation); exchanges on a line paced at 9600 baud 8E1 by the simulator,
# as a ratio to their line time, with the thread's wake-ups; one 16-bit read
# against a libmodbus read on unpaced pseudo-terminals; and the system calls
# of each kind of exchange, counted by strace, on the paced line and on an
# unpaced one. Last, the plant gateway (once, whatever --runs says;
# KAVIROS_BENCH_GATEWAY=0 leaves it out): on 8 and on 32 paced lines, its
# memory with the broker away for KAVIROS_BENCH_GATEWAY_MEMORY_SECONDS
# (600), and the time from a /set to its result; the 8 lines again
# with the web page open and /metrics scraped every second (gateway_web);
# 10 lines without (gateway10) and with a Modbus client reading their
# 100 registers in a loop (gateway_modbus), with the latency of a
# 10-register read meanwhile; and the journal of [store] on the 32 lines:
# the line ratio with it, and the broker away for 30 s: the journal's CPU
# per value, syncs a second, bytes per value, the replay, and an hour's
# outage estimated from these.
#
# Usage: scripts/bench.sh [--runs N]
#   --runs N   run everything N times and print the median of each figure
#
# Needs what scripts/install-deps.sh installs (libbenchmark-dev,
# libmodbus-dev, strace). Builds in build/bench, or $KAVIROS_BENCH_BUILD.
# What each figure means is in the bench program that prints it (bench/).

set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^$/ s/^# \{0,1\}//p' "$0"; }
runs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "bench: --runs takes a number from 1" >&2; exit 2 ;; esac

for tool in cmake ninja strace; do
  command -v "$tool" >/dev/null ||
    { echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

build="${KAVIROS_BENCH_BUILD:-build/bench}"
bin="$build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DKAVIROS_WINDOWS_BUILDS=OFF >"$work/build.log" 2>&1 ||
   ! grep -q kaviros_bench_peer "$build/build.ninja"; then
  cat "$work/build.log" >&2
  echo "bench: the benchmarks need libbenchmark-dev and libmodbus-dev;" \
       "run scripts/install-deps.sh" >&2
  exit 1
fi
if ! cmake --build "$build" -j "$(nproc)" --target kaviros_benchmarks \
       >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi

one_run() {
  # Five repetitions each; the median of them is the figure.
  local micro=(--benchmark_min_time=0.1 --benchmark_repetitions=5
    --benchmark_report_aggregates_only=true)
  "$bin/kaviros_bench_micro" "${micro[@]}"
  "$bin/kaviros_bench_micro_fake" "${micro[@]}"
  "$bin/kaviros_bench_line" --transactions 60
  "$bin/kaviros_bench_peer"
  "$bin/kaviros_bench_syscalls" syscalls --detail \
    "$bin/kaviros_bench_line" --syscalls --transactions 20
  "$bin/kaviros_bench_syscalls" syscalls_unpaced --total \
    "$bin/kaviros_bench_line" --syscalls --baud 0 --transactions 20
  "$bin/kaviros_bench_syscalls" syscalls_peer --detail \
    "$bin/kaviros_bench_peer" --syscalls --transactions 20
}

gateway_benches() {
  [ "${KAVIROS_BENCH_GATEWAY:-1}" = 1 ] || return 0
  "$bin/kaviros_bench_gateway" --lines 8 --name gateway
  "$bin/kaviros_bench_gateway" --lines 8 --name gateway_web --web 1
  "$bin/kaviros_bench_gateway" --lines 10 --name gateway10
  "$bin/kaviros_bench_gateway" --lines 10 --name gateway_modbus --modbus 1
  "$bin/kaviros_bench_gateway" --lines 32 --name gateway32
  # The journal ([store]): the 32 lines with it (against gateway32's line
  # ratio), and the broker away for 30 s with it: the journal thread's CPU
  # per value, syncs a second, bytes per value, the replay; and an hour's
  # outage estimated from these (an hour does not fit in a bench run).
  "$bin/kaviros_bench_gateway" --lines 32 --name gateway32_store --store 1
  "$bin/kaviros_bench_gateway" --lines 32 --name gateway32_store_outage \
    --outage 30 --store 1 | tee "$work/outage_store.txt"
  awk -F': ' '
    $1 == "gateway32_store_outage_values_per_s" { rate = $2 }
    $1 == "gateway32_store_outage_bytes_per_value" { bytes = $2 }
    $1 == "gateway32_store_outage_replay_per_s" { replay = $2 }
    END {
      if (rate > 0) {
        printf "gateway32_store_hour_values: %.0f\n", rate * 3600
        printf "gateway32_store_hour_mb: %.0f\n", rate * 3600 * bytes / 1048576
        printf "gateway32_store_hour_replay_s_at_200: %.0f\n", rate * 3600 / 200
        if (replay > 0)
          printf "gateway32_store_hour_replay_s_unlimited: %.0f\n", rate * 3600 / replay
      }
    }' "$work/outage_store.txt"
  "$bin/kaviros_bench_gateway_memory" \
    --seconds "${KAVIROS_BENCH_GATEWAY_MEMORY_SECONDS:-600}"
}

echo "machine.cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
echo "machine.cores: $(nproc)"
echo "machine.kernel: $(uname -r)"
echo "runs: $runs"

if [ "$runs" -eq 1 ]; then
  one_run
else
  for run in $(seq "$runs"); do
    echo "bench: run $run of $runs" >&2
    one_run >"$work/run$run.txt"
  done
  "$bin/kaviros_bench_median" "$work"/run*.txt
fi
gateway_benches
