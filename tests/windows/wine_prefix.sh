#!/usr/bin/env bash
# Makes the tests' wine prefix once (32-bit, wine's null display driver, so
# that message boxes open without a display), and keeps a wineserver for it.
set -euo pipefail
export WINEPREFIX=$1 WINEARCH=win32 WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/.dibload-ready" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.dibload-ready"
fi
# A server kept for the tests that follow (wine starts quickly with it); it
# ends by itself a while after the last program.
wineserver -p10 </dev/null >/dev/null 2>&1 &
