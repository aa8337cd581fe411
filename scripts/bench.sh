#!/usr/bin/env bash
# Builds the benchmarks in Release and prints every figure as `name: value`:
# the machine; micro-benchmarks of the driver on port doubles (ns per
# operation); exchanges on a line paced at 9600 baud 8E1 by the simulator,
# as a ratio to their line time, with the thread's wake-ups; one 16-bit read
# against a libmodbus read on unpaced pseudo-terminals; and the system calls
# of each kind of exchange, counted by strace, on the paced line and on an
# unpaced one. Last, the plant gateway (once, whatever --runs says;
# KAVIROS_BENCH_GATEWAY=0 leaves it out): on 8 and on 32 paced lines, its
# memory with the broker away, and the time from a /set to its result.
#
# Usage: scripts/bench.sh [--runs N]
#   --runs N   run everything N times and print the median of each figure
#
# Needs what scripts/install-deps.sh installs (libbenchmark-dev,
# libmodbus-dev, strace). Builds in build/bench, or $KAVIROS_BENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }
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
if ! cmake --build "$build" -j "$(nproc)" --target kaviros_bench_micro \
       kaviros_bench_micro_fake kaviros_bench_line kaviros_bench_peer \
       >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi

# System calls per exchange: strace follows the main thread alone (no -f),
# which makes every call of the driver (or of libmodbus); the threads of the
# simulator and of the responders are not traced. The programs mark where
# the exchanges of a kind begin and end with
# access("/kaviros-bench/<kind>/<begin|end>/<count>").
# Usage: syscalls <figure prefix> <detail: 1 per system call, 0 total>
#        <program and its arguments...>
syscalls() {
  local prefix="$1" detail="$2"
  shift 2
  strace -qq -o "$work/strace.txt" "$@" >/dev/null
  awk -v prefix="$prefix" -v detail="$detail" '
    /^access\("\/kaviros-bench\// {
      split($0, part, "/")
      if (part[4] == "begin") {
        kind = part[3]; per[kind] = part[5] + 0; order[++kinds] = kind
      } else {
        kind = ""
      }
      next
    }
    kind == "" || !match($0, /^[a-z_0-9]+\(/) { next }
    {
      name = substr($0, 1, RLENGTH - 1)
      if (name == "ioctl") {
        request = $0
        sub(/^ioctl\([0-9]+, /, "", request)
        sub(/[,)].*/, "", request)
        sub(/.* /, "", request)  # "SNDCTL_TMR_START or TCSETS"
        name = "ioctl_" request
      }
      if (!((kind, name) in count)) names[kind] = names[kind] " " name
      count[kind, name]++
      total[kind]++
    }
    END {
      for (k = 1; k <= kinds; k++) {
        kind = order[k]
        printf "%s.%s: %.2f\n", prefix, kind, total[kind] / per[kind]
        if (!detail) continue
        n = split(names[kind], list, " ")
        for (i = 1; i <= n; i++) {
          printf "%s.%s.%s: %.2f\n", prefix, kind, list[i], \
                 count[kind, list[i]] / per[kind]
        }
      }
    }' "$work/strace.txt"
}

one_run() {
  # Five repetitions each; the median of them is the figure.
  local micro=(--benchmark_min_time=0.1 --benchmark_repetitions=5
    --benchmark_report_aggregates_only=true)
  "$bin/kaviros_bench_micro" "${micro[@]}"
  "$bin/kaviros_bench_micro_fake" "${micro[@]}"
  "$bin/kaviros_bench_line" --transactions 60
  "$bin/kaviros_bench_peer"
  syscalls syscalls 1 "$bin/kaviros_bench_line" --syscalls --transactions 20
  syscalls syscalls_unpaced 0 "$bin/kaviros_bench_line" --syscalls --baud 0 \
    --transactions 20
  syscalls syscalls_peer 1 "$bin/kaviros_bench_peer" --syscalls \
    --transactions 20
}

# A scratch folder (gateway_dir) and a free port (gateway_port) for one
# gateway part; nothing it starts keeps running if a step fails half-way.
gateway_scratch() {
  gateway_dir="$(mktemp -d)" gateway_pids=() gateway_gw=""
  trap 'kill -TERM $gateway_gw "${gateway_pids[@]}" 2>/dev/null
        rm -rf "$work" "$gateway_dir"' EXIT
  gateway_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
}

# The plant gateway: 8 lines paced at 9600 baud 8E1 by r2600-sim, 10
# variables each (F0-F3 of a station, read as one block, and 6 16-bit
# parameters),
# all due every 10 ms so that each line is kept busy. Prints per line the
# transactions per second against the line's own capacity (the line time of
# the exchanges of one round, from the bytes of traced reads, 11 bits per
# character), the gateway's CPU time per transaction, and the latency from
# the sample's time stamp (taken as the reply's last byte has been read) to
# the message at a subscriber, p50 and p99 (time stamps in whole ms).
gateway_bench() {
  local lines="$1" name="$2"
  local build="${KAVIROS_BENCH_BUILD:-build/bench}" seconds=25
  cmake --build "$build" --target melbax-gateway melbax_tool r2600-sim kaviros \
    >/dev/null
  local bin="$build/bin" g port
  gateway_scratch
  g="$gateway_dir" port="$gateway_port"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$g/m.conf"
  /usr/sbin/mosquitto -c "$g/m.conf" >/dev/null 2>&1 &
  gateway_pids+=($!)
  printf '[gateway]\nname = "bench"\n[broker]\nhost = "127.0.0.1"\nport = %s\n' \
    "$port" >"$g/plant.toml"
  local l v
  for l in $(seq "$lines"); do
    # The setpoint ramps, so that the cycle values change and get published.
    "$bin/r2600-sim" --baud 9600 --set 02=600 --link "$g/l$l" \
      >"$g/sim$l.out" 2>"$g/sim$l.err" &
    gateway_pids+=($!)
    printf '[[line]]\nname = "l%s"\nport = "%s/l%s"\n' "$l" "$g" "$l" \
      >>"$g/plant.toml"
    for v in F0 F1 F2 F3 00 02 03 04 07 08; do
      printf '[[line.variable]]\nname = "v%s"\naddress = "01%s"\ninterval_ms = 10\n' \
        "$v" "$v" >>"$g/plant.toml"
    done
  done
  for l in $(seq "$lines"); do
    until [ -L "$g/l$l" ]; do sleep 0.1; done
  done
  # Bytes on the line for one round: the block and each parameter.
  local traced=()
  for what in "block 01F0" "read 0100 0102 0103 0104 0107 0108"; do
    # shellcheck disable=SC2086
    traced+=("$("$bin/melbax" --port "$g/l$lines" --trace $what 2>&1 |
      awk '/^trace/ { for (i = 4; i <= NF; i++) if ($i ~ /^[0-9A-Fa-f][0-9A-Fa-f]$/) n++ } END { print n }')")
  done
  timeout $((seconds + 10)) mosquitto_sub -p "$port" -t 'kaviros/bench/+/+' \
    -F '%U %t %p' >"$g/sub.txt" 2>/dev/null &
  local sub=$!
  sleep 0.5
  local start
  start="$(date +%s.%N)"
  "$bin/melbax-gateway" "$g/plant.toml" 2>"$g/gw.log" &
  local gw=$!
  gateway_gw="$gw"
  sleep "$seconds"
  local cpu
  cpu="$(awk '{ print $14 + $15 }' "/proc/$gw/stat")"
  kill -TERM "$gw"
  wait "$gw" || true
  gateway_gw=""
  local stop
  stop="$(date +%s.%N)"
  kill -TERM "$sub" 2>/dev/null || true
  kill -INT "${gateway_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  gateway_pids=()
  local requests=()
  for l in $(seq "$lines"); do
    requests+=("$(grep -o '[0-9]* requests' "$g/sim$l.err" | awk '{ print $1 }')")
  done
  python3 - "$g/sub.txt" "${traced[0]}" "${traced[1]}" "$start" "$stop" \
    "$cpu" "$(getconf CLK_TCK)" "$name" "${requests[@]}" <<'PY'
import datetime, json, sys
path, block, single, start, stop, cpu, tck, name = sys.argv[1:9]
requests = [int(n) for n in sys.argv[9:]]
# The last line also served the seven traced reads.
requests[-1] -= 7
char = 11 / 9600
round_time = (int(block) + int(single)) * char
capacity = 7 / round_time
# Each line's health carries its transaction count; it comes every 10 s.
# The rate is taken between its first and last message, away from the
# stop.
counts, lat = {}, []
for row in open(path):
    stamp, topic, payload = (row.rstrip("\n").split(" ", 2) + ["", ""])[:3]
    try:
        j = json.loads(payload)
    except ValueError:
        continue
    if topic.endswith("/status"):
        counts.setdefault(topic, []).append((float(stamp), j["transactions"]))
    elif "ts" in j:
        sent = datetime.datetime.strptime(j["ts"], "%Y-%m-%dT%H:%M:%S.%fZ")
        sent = sent.replace(tzinfo=datetime.timezone.utc).timestamp()
        lat.append((float(stamp) - sent) * 1000)
rates = [(c[-1][1] - c[0][1]) / (c[-1][0] - c[0][0])
         for c in counts.values() if len(c) >= 2]
print(f"{name}_lines_measured: {len(rates)}")
print(f"{name}_line_capacity_tps: {capacity:.2f}")
print(f"{name}_line_tps_min: {min(rates):.2f}")
print(f"{name}_line_tps_mean: {sum(rates) / len(rates):.2f}")
print(f"{name}_line_ratio_min: {min(rates) / capacity:.3f}")
print(f"{name}_line_ratio_mean: {sum(rates) / len(rates) / capacity:.3f}")
total = sum(requests)
print(f"{name}_cpu_us_per_transaction: {int(cpu) / int(tck) * 1e6 / max(total, 1):.1f}")
if lat:
    lat.sort()
    print(f"{name}_messages: {len(lat)}")
    print(f"{name}_latency_p50_ms: {lat[len(lat) // 2]:.2f}")
    print(f"{name}_latency_p99_ms: {lat[int(len(lat) * 0.99)]:.2f}")
PY
  rm -rf "$g"
  trap 'rm -rf "$work"' EXIT
}

# The gateway on 8 paced lines whose broker is not there, for
# KAVIROS_BENCH_GATEWAY_MEMORY_SECONDS (600): its resident memory after the
# first minute and at the end. Then, with a broker, the time from a /set
# published on an idle line to its result at a subscriber (20 requests one
# after the other; mosquitto_pub's own start is in the figure).
gateway_memory_and_set_bench() {
  local build="${KAVIROS_BENCH_BUILD:-build/bench}" lines=8 l v
  local seconds="${KAVIROS_BENCH_GATEWAY_MEMORY_SECONDS:-600}"
  local bin="$build/bin" g port
  gateway_scratch
  g="$gateway_dir" port="$gateway_port"
  printf '[gateway]\nname = "bench"\n[broker]\nhost = "127.0.0.1"\nport = %s\n' \
    "$port" >"$g/plant.toml"
  for l in $(seq "$lines"); do
    "$bin/r2600-sim" --baud 9600 --set 02=600 --link "$g/l$l" \
      >/dev/null 2>&1 &
    gateway_pids+=($!)
    printf '[[line]]\nname = "l%s"\nport = "%s/l%s"\n' "$l" "$g" "$l" \
      >>"$g/plant.toml"
    for v in F0 00 02 03; do
      printf '[[line.variable]]\nname = "v%s"\naddress = "01%s"\ninterval_ms = 10\nwritable = %s\n' \
        "$v" "$v" "$([ "$v" = 00 ] && echo true || echo false)" >>"$g/plant.toml"
    done
  done
  for l in $(seq "$lines"); do
    until [ -L "$g/l$l" ]; do sleep 0.1; done
  done
  "$bin/melbax-gateway" "$g/plant.toml" 2>/dev/null &
  local gw=$!
  gateway_gw="$gw"
  sleep 60
  local first last
  first="$(awk '/^VmRSS/ { print $2 }' "/proc/$gw/status")"
  sleep $((seconds > 60 ? seconds - 60 : 0))
  last="$(awk '/^VmRSS/ { print $2 }' "/proc/$gw/status")"
  echo "gateway_broker_down_seconds: $seconds"
  echo "gateway_broker_down_rss_kb_at_60s: $first"
  echo "gateway_broker_down_rss_kb_at_end: $last"
  echo "gateway_broker_down_rss_growth_kb: $((last - first))"

  # The broker comes; l1 is made idle by a plant of its own.
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$g/m.conf"
  /usr/sbin/mosquitto -c "$g/m.conf" >/dev/null 2>&1 &
  gateway_pids+=($!)
  kill -TERM "$gw"
  wait "$gw" || true
  sed -i 's/interval_ms = 10$/interval_ms = 600000/' "$g/plant.toml"
  "$bin/melbax-gateway" "$g/plant.toml" 2>/dev/null &
  gw=$!
  gateway_gw="$gw"
  until mosquitto_sub -p "$port" -t kaviros/bench/status -C 1 -W 5 2>/dev/null |
    grep -q online; do sleep 0.2; done
  mosquitto_sub -p "$port" -t 'kaviros/bench/l1/v00/set/result' -F '%U' \
    >"$g/results.txt" 2>/dev/null &
  local sub=$!
  gateway_pids+=($sub)
  sleep 0.5
  local i sent=()
  for i in $(seq 20); do
    sent+=("$(date +%s.%N)")
    mosquitto_pub -p "$port" -t kaviros/bench/l1/v00/set -q 1 \
      -m "{\"value\": $((100 + i)), \"id\": $i}"
    until [ "$(wc -l <"$g/results.txt")" -ge "$i" ]; do sleep 0.005; done
  done
  kill -TERM "$gw"
  wait "$gw" || true
  gateway_gw=""
  kill -INT "${gateway_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  gateway_pids=()
  python3 - "$g/results.txt" "${sent[@]}" <<'PY'
import sys
arrived = [float(line) for line in open(sys.argv[1]) if line.strip()]
sent = [float(t) for t in sys.argv[2:]]
lat = sorted((a - s) * 1000 for a, s in zip(arrived, sent))
print(f"gateway_set_to_result_p50_ms: {lat[len(lat) // 2]:.1f}")
print(f"gateway_set_to_result_max_ms: {lat[-1]:.1f}")
PY
  rm -rf "$g"
  trap 'rm -rf "$work"' EXIT
}

gateway_benches() {
  gateway_bench 8 gateway
  gateway_bench 32 gateway32
  gateway_memory_and_set_bench
}

echo "machine.cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
echo "machine.cores: $(nproc)"
echo "machine.kernel: $(uname -r)"
echo "runs: $runs"

if [ "$runs" -eq 1 ]; then
  one_run
  if [ "${KAVIROS_BENCH_GATEWAY:-1}" = 1 ]; then gateway_benches; fi
  exit 0
fi
for run in $(seq "$runs"); do
  echo "bench: run $run of $runs" >&2
  one_run >"$work/run$run.txt"
done
# The median of each figure over the runs, in the order of the first run.
awk -F': ' '
  { if (!($1 in n)) order[++names] = $1; value[$1, ++n[$1]] = $2 }
  END {
    for (i = 1; i <= names; i++) {
      name = order[i]; m = n[name]
      for (a = 1; a <= m; a++) v[a] = value[name, a] + 0
      for (a = 2; a <= m; a++) {
        x = v[a]
        for (b = a - 1; b >= 1 && v[b] > x; b--) v[b + 1] = v[b]
        v[b + 1] = x
      }
      median = m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
      decimals = value[name, 1]
      decimals = index(decimals, ".") ? length(decimals) - index(decimals, ".") : 0
      printf "%s: %." decimals "f\n", name, median
    }
  }' "$work"/run*.txt
if [ "${KAVIROS_BENCH_GATEWAY:-1}" = 1 ]; then gateway_benches; fi
