#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the Windows builds
# (cross compilers, 64- and 32-bit Wine, the 32-bit pty shim), the gateway
# (CLI11, JSON, TOML, MQTT, protobuf for Sparkplug B, an HTTP server, a
# broker and Python with protobuf and MQTT for its tests; a headless
# browser with its driver and Selenium for the page's test, promtool for
# /metrics, two Modbus TCP clients for the Modbus door's tests) and the
# benchmarks
# need. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Wine needs the 32-bit architecture for its loader, even for 64-bit programs.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git file ca-certificates ccache \
  clang clang-format libclang-rt-14-dev lld \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
  wine wine64 wine32:i386 gcc-multilib \
  valgrind strace libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio llvm \
  libcli11-dev nlohmann-json3-dev libtomlplusplus-dev \
  libmosquitto-dev mosquitto mosquitto-clients \
  libprotobuf-dev protobuf-compiler python3-protobuf python3-paho-mqtt \
  libcpp-httplib-dev libcivetweb-dev libssl-dev libsqlite3-dev \
  chromium chromium-driver python3-selenium prometheus \
  dpkg-dev groff-base bash-completion python3 systemd \
  >/dev/null
echo "install-deps: done"
