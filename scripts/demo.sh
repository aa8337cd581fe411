#!/usr/bin/env bash
# The README's first command: installs what is needed, builds the release
# tree, starts the controller simulator r2600-sim on a pseudo-terminal and
# takes a short tour of the driver with the melbax tool. The simulator is
# stopped at the end, also after an error or Ctrl-C: nothing keeps running.
#
# KAVIROS_BUILD_DIR builds somewhere else than build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

heading() { printf '\n== %s\n' "$*"; }
note() { printf '\n'; printf '   %s\n' "$@"; }

heading "Installing what is needed (Debian packages)"
./scripts/install-deps.sh

heading "Building the driver, melbax and r2600-sim (release)"
build="${KAVIROS_BUILD_DIR:-build/release}"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kaviros melbax_tool r2600-sim \
  >/dev/null
bin="$build/bin"
echo "done: $bin/melbax, $bin/r2600-sim, $build/lib/libkaviros.so"

work="$(mktemp -d)"
sim_pid=""
stop_simulator() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
finish() {
  stop_simulator
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

heading "Starting the simulator"
# Two controllers, stations 01 and 02, on one line at 9600 baud; their
# setpoints ramp at 60 degC per minute (PI 02 = 600), so values move.
"$bin/r2600-sim" --stations 01,02 --set 02=600 --baud 9600 \
  >"$work/port" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
port="$(head -n 1 "$work/port")"
if [ -z "$port" ]; then
  echo "demo: the simulator did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
head -n 1 "$work/sim.log"

# Each step shows the command as you would type it, then its output.
melbax() {
  printf '\n$ melbax --port %s %s\n' "$port" "$*"
  "$bin/melbax" --port "$port" "$@"
}

heading "The driver"
printf '\n$ melbax info\n'
"$bin/melbax" info

heading "Reads of each kind"
note "Addresses are hexadecimal: SSPP is parameter PP of station SS, SSPPBB" \
  "bit BB of it; F0-F3 are the cycle values, F5 the equipment status."
note "0110: a 16-bit parameter   0135: an 8-bit parameter" \
  "0121: the 32-bit operating-seconds counter   013502: bit 2 of 0135" \
  "01F0: actual temperature (0.1 degC)   01F2: controller output (%)"
melbax read 0110 0135 0121:int32 013502 01F0 01F2
note "Station 02 on the same line, its setpoint and serial number:"
melbax read 0200 0264

heading "A value write: the setpoint of station 01 to 90.0 degC"
melbax write 0100 900
melbax read 0100

heading "A bit write: bit 1 of parameter 35"
melbax write 013501 1
melbax read 0135 013501

heading "A block read: the four cycle values in one exchange"
note "F0 actual temperature, F1 setpoint on its ramp, F2 output, F3 deviation"
melbax block 01F0

heading "The equipment status"
melbax status 01

heading "What goes over the line (--trace)"
melbax --trace read 0110

heading "Watching values move: a few seconds of monitor"
note "On a terminal a table updated in place; into a pipe, CSV lines."
melbax monitor 01F0:block 0100 --interval 500 --duration 4

heading "The plant gateway: values to an MQTT broker"
cmake --build "$build" -j "$(nproc)" --target melbax-gateway >/dev/null
# A private broker on a free local port, stopped with everything else.
mqtt_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mqtt_port" >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
http_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
modbus_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/plant.toml" <<PLANT
[gateway]
name = "demo"
[broker]
host = "127.0.0.1"
port = $mqtt_port
[http]
listen = "127.0.0.1:$http_port"
[modbus]
listen = "127.0.0.1:$modbus_port"
[[line]]
name = "line1"
port = "$port"
[[line.variable]]
name = "temperature"
address = "01F0"
scale = 0.1
unit = "degC"
interval_ms = 500
register = 0
[[line.variable]]
name = "setpoint"
address = "0100"
scale = 0.1
unit = "degC"
writable = true
min = 0
max = 200
register = 10
PLANT
printf '\n$ melbax-gateway --check plant.toml\n'
"$bin/melbax-gateway" --check "$work/plant.toml"
"$bin/melbax-gateway" "$work/plant.toml" 2>"$work/gateway.log" &
gateway_pid=$!
stop_gateway() {
  for pid in "${gateway_pid:-}" "${broker_pid:-}"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  gateway_pid="" broker_pid=""
}
trap 'stop_gateway; finish' EXIT
printf '\n$ mosquitto_sub -t "kaviros/#" -v -C 6\n'
timeout 20 mosquitto_sub -p "$mqtt_port" -t 'kaviros/#' -v -C 6 || true
printf '\n$ mosquitto_pub -t kaviros/demo/line1/setpoint/set -m %s\n' \
  "'{\"value\": 85.5, \"id\": \"demo-1\"}'"
timeout 20 mosquitto_sub -p "$mqtt_port" -t 'kaviros/demo/line1/setpoint/set/result' -v -C 1 &
result_pid=$!
sleep 0.5
mosquitto_pub -p "$mqtt_port" -q 1 -t kaviros/demo/line1/setpoint/set \
  -m '{"value": 85.5, "id": "demo-1"}'
wait "$result_pid" || true
note "The same values over Modbus TCP, for an HMI or a SCADA: the raw" \
  "temperature (0.1 degC) at register 0, the setpoint just written at 10."
printf '\n$ mbpoll -m tcp -p %s -a 1 -0 -1 -r 0 127.0.0.1\n' "$modbus_port"
mbpoll -m tcp -p "$modbus_port" -a 1 -0 -1 -r 0 127.0.0.1 | sed -n '/^\[/p' || true
printf '\n$ mbpoll -m tcp -p %s -a 1 -0 -1 -r 10 127.0.0.1\n' "$modbus_port"
mbpoll -m tcp -p "$modbus_port" -a 1 -0 -1 -r 10 127.0.0.1 | sed -n '/^\[/p' || true
page="http://127.0.0.1:$http_port/"
note "The gateway's web page: $page" \
  "(the values live, each station's state, trends, recent writes)."
printf '\n$ curl -s %smetrics | grep -E "^kaviros_(line|writes)_[a-z_]*total"\n' "$page"
curl -s "${page}metrics" | grep -E '^kaviros_(line|writes)_[a-z_]*total' || true
shot="$build/gateway-page.png"
# The picture is taken once the page shows every value: its event stream
# never lets the network go quiet, so a browser waiting for that would not
# take it. The values it showed are printed with it.
printf '\n$ scripts/page-screenshot.py %s gateway-page.png\n' "$page"
if /usr/bin/python3 scripts/page-screenshot.py "$page" "$shot" \
  >"$work/page.txt" 2>&1; then
  sed 's/^/   /' "$work/page.txt"
  note "A screenshot of the page: $shot"
else
  note "chromium could not take a screenshot of the page:" \
    "$(cat "$work/page.txt")"
fi
stop_gateway
note "The gateway said:" && sed 's/^/   /' "$work/gateway.log"

heading "The same plant as a Sparkplug B edge node"
note "profile = \"sparkplug\": births, data by exception and deaths in" \
  "protobuf; a subscriber decodes them with Python code that protoc makes" \
  "from the gateway's schema (gateway/tests/sparkplug_watch.py)."
protoc --python_out="$work" -I gateway/src/sparkplug \
  gateway/src/sparkplug/sparkplug_b.proto
# Bounded: a subscriber never outlives the demo.
sparkplug() {
  timeout 8 /usr/bin/python3 gateway/tests/sparkplug_watch.py \
    --port "$mqtt_port" --schema-dir "$work" "$@"
}
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
sed -e 's/^port = '"$mqtt_port"'$/&\nprofile = "sparkplug"\ngroup_id = "site"/' \
  -e '/^\[http\]$/,/^listen/d' \
  "$work/plant.toml" >"$work/plant-sparkplug.toml"
printf '\n$ grep -A4 broker plant.toml\n'
grep -A4 '^\[broker\]' "$work/plant-sparkplug.toml"
# The subscriber first, so that it sees the births.
printf '\n$ sparkplug_watch.py watch --brief   # births, data, a write (DCMD)\n'
sparkplug watch --brief &
watch_pid=$!
sleep 1
"$bin/melbax-gateway" "$work/plant-sparkplug.toml" 2>"$work/gateway.log" &
gateway_pid=$!
sleep 2
# A write as a SCADA system sends it: DCMD to the station's device.
sparkplug command --topic spBv1.0/site/DCMD/demo/line1-01 \
  --metric setpoint=Double:77.5
wait "$watch_pid" || true
printf '\n$ kill -TERM gateway   # the node says goodbye with its bdSeq\n'
sparkplug watch --brief --count 1 --topic 'spBv1.0/site/NDEATH/#' &
watch_pid=$!
sleep 1
stop_gateway
wait "$watch_pid" || true

heading "Stopping the simulator"
stop_simulator
tail -n 1 "$work/sim.log"
echo
echo "Next: '$bin/r2600-sim' in one terminal, then"
echo "'$bin/melbax --port <the port it prints> --help' in another."
