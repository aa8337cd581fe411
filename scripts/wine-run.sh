#!/usr/bin/env bash
# Runs a Windows program under Wine: private prefix (created once), no
# debug output, no display, bounded in time so that a Wine problem fails
# the caller instead of hanging it. win64 (the default) runs wine64 on a
# 64-bit prefix, win32 the 32-bit Wine on a 32-bit prefix.
#   wine-run.sh [--arch win64|win32] [--prefix DIR] program.exe [args...]
# KAVIROS_WINE_PRELOAD: a library preloaded into Wine alone (the Linux
# programs around it may be of the other architecture).
set -euo pipefail
arch=win64
if [ "${1:-}" = "--arch" ]; then arch="$2"; shift 2; fi
prefix="${KAVIROS_WINEPREFIX:-${TMPDIR:-/tmp}/kaviros-wineprefix-$(id -u)}"
if [ "${1:-}" = "--prefix" ]; then prefix="$2"; shift 2; fi
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
case "$arch" in
  win64)
    wine="$(command -v wine64 || true)"
    [ -n "$wine" ] || wine=/usr/lib/wine/wine64
    ;;
  win32)
    export WINEARCH=win32
    wine=/usr/lib/wine/wine
    [ -x "$wine" ] || { echo "no 32-bit Wine (wine32:i386)" >&2; exit 2; }
    ;;
  *) echo "unknown Wine architecture $arch" >&2; exit 2 ;;
esac
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    timeout 300 "$wine" wineboot -i >/dev/null 2>&1 || true
    timeout 60 "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
  fi
) 9>"$prefix.lock"
exec timeout -k 10 "${KAVIROS_WINE_TIMEOUT:-600}" \
  env ${KAVIROS_WINE_PRELOAD:+LD_PRELOAD="$KAVIROS_WINE_PRELOAD"} "$wine" "$@"
