#!/usr/bin/env bash
# Runs the Windows melbax.exe under Wine against a simulated controller on
# COM9, the way the Windows end-to-end tests run, for trying the Windows
# product by hand:
#   wine-melbax.sh [--build DIR] [--arch win64|win32] [--sim "SIM OPTIONS"]
#                  MELBAX ARGUMENTS...
# e.g. wine-melbax.sh --sim "--stations 01,02" read 0110 01F0
#      wine-melbax.sh --arch win32 monitor 01F0:block --count 5
# SIM OPTIONS are r2600-sim's. win32 runs the 32-bit product (kaviros.dll,
# MELBAX.dll, melbax.exe) under the 32-bit Wine. DIR is a build of this tree
# with the Windows builds (default: build/default).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build/default"
arch=win64
sim_options=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --arch) arch="$2"; shift 2 ;;
    --sim) sim_options="$2"; shift 2 ;;
    *) break ;;
  esac
done
build="$(cd "$build" && pwd)"
case "$arch" in
  win64) tree=windows-x86_64; shim=libkaviros_wine_pty_port.so ;;
  win32) tree=windows-i686; shim=libkaviros_wine_pty_port32.so ;;
  *) echo "unknown Wine architecture $arch" >&2; exit 2 ;;
esac
melbax="$build/$tree/bin/melbax.exe"
peer="$build/bin/kaviros_wine_peer"
preload="$build/lib/$shim"
for file in "$melbax" "$peer" "$preload"; do
  [ -e "$file" ] || { echo "$file not found: build $build first" >&2; exit 2; }
done
exec "$here/wine-port-run.sh" --arch "$arch" \
  --prefix "$build/wineprefix-serial-$arch" --preload "$preload" \
  --peer "$peer" --peer-arg --start --peer-arg "9 $sim_options" \
  "$melbax" --port COM9 "$@"
