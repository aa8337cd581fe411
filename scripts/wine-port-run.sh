#!/usr/bin/env bash
# Runs a Windows program under Wine with COM ports whose far ends a Linux
# peer provides: pseudo-terminals linked as $prefix/dosdevices/comN.
#   wine-port-run.sh --arch win64|win32 --prefix DIR --preload LIB
#                    --peer PEER [--peer-arg ARG]... program.exe [args...]
# The peer (kaviros_wine_peer) is started as
#   PEER ARG... --dosdevices $prefix/dosdevices --port-file FILE
# writes its TCP port to FILE and runs until its standard input closes; the
# program finds it in KAVIROS_WINE_PEER. win32 runs the 32-bit Wine on a
# 32-bit prefix; LIB is then the 32-bit build of the preload library. One
# run at a time uses a prefix.
#
# How the ports are prepared, and why:
#   - The wineserver is started here in the foreground, as a child of this
#     script: a daemon would be a session leader without a terminal and
#     would take the first pseudo-terminal it opens as its controlling
#     terminal, and the hang-up when a far end closes would reach it.
#   - Wine's processes get tests/wine/pty_port_preload.c preloaded, which
#     makes Wine see a pseudo-terminal as a serial port the driver can
#     configure again and again. Without it Wine reads every such port as
#     RTS enabled (it asks the modem lines with TIOCMGET, which a
#     pseudo-terminal refuses, and reports CRTSCTS as RTS enabled too); the
#     driver's lineFlags rule then asks for RTS toggle, and Wine refuses the
#     configuration. With it Wine reads RTS low, and the same rule gives RTS
#     handshake, as on a Windows port the driver set up before. It also
#     keeps a second open with even parity from failing: the terminal has
#     no parity, and glibc reports a request whose only change the terminal
#     drops as an error.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
arch=win64
prefix=""
preload=""
peer=()
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --preload) preload="$2"; shift 2 ;;
    --peer) peer=("$2"); shift 2 ;;
    --peer-arg) peer+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
if [ -z "$prefix" ] || [ -z "$preload" ] || [ ${#peer[@]} -eq 0 ] ||
   [ $# -eq 0 ] || { [ "$arch" != win64 ] && [ "$arch" != win32 ]; }; then
  echo "usage: $0 --arch win64|win32 --prefix DIR --preload LIB" \
       "--peer PEER [--peer-arg ARG]... program.exe [args...]" >&2
  exit 2
fi
wineserver="$(command -v wineserver || true)"
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

mkdir -p "$(dirname "$prefix")"
exec 8>"$prefix.serial.lock"
flock 8
# Wine makes a prefix whole only when it makes the directory itself, so the
# prefix exists before anything is linked into it.
if [ ! -f "$prefix/system.reg" ]; then
  "$here/wine-run.sh" --arch "$arch" --prefix "$prefix" cmd /c exit 0 \
    >/dev/null 2>&1 || true
fi
[ -f "$prefix/system.reg" ] || { echo "no Wine prefix at $prefix" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
peer_pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  # The wineserver before the far ends, so that no hang-up reaches it.
  if [ -n "$server_pid" ]; then
    WINEPREFIX="$prefix" timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
    timeout 30 tail --pid="$server_pid" -f /dev/null 2>/dev/null ||
      kill -9 "$server_pid" 2>/dev/null || true
  fi
  exec 9>&- 2>/dev/null || true
  if [ -n "$peer_pid" ]; then
    timeout 30 tail --pid="$peer_pid" -f /dev/null 2>/dev/null ||
      kill -9 "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# It lingers 30 s after its last client in case this script is killed
# before it stops it.
WINEPREFIX="$prefix" timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
WINEPREFIX="$prefix" "$wineserver" -f -p30 </dev/null >/dev/null 2>&1 &
server_pid=$!
started=""
for _ in $(seq 200); do
  case "$(readlink "/proc/$server_pid/cwd" 2>/dev/null)" in
    */server-*) started=1; break ;;
  esac
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$started" ] || { echo "the wineserver did not start" >&2; exit 1; }

mkfifo "$work/peer-input"
"${peer[@]}" --dosdevices "$prefix/dosdevices" --port-file "$work/port" \
  <"$work/peer-input" &
peer_pid=$!
exec 9>"$work/peer-input"
for _ in $(seq 200); do
  [ -s "$work/port" ] && break
  kill -0 "$peer_pid" 2>/dev/null || { echo "the peer failed" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/port" ] || { echo "the peer did not start" >&2; exit 1; }

# A whole test program normally takes well under a minute.
status=0
KAVIROS_WINE_TIMEOUT="${KAVIROS_WINE_TIMEOUT:-300}" \
KAVIROS_WINE_PEER="$(cat "$work/port")" KAVIROS_WINE_PRELOAD="$preload" \
  "$here/wine-run.sh" --arch "$arch" --prefix "$prefix" "$@" || status=$?
exit "$status"
