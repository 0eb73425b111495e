#!/usr/bin/env bash
# Makes the tests' wine prefix once (win32 or win64 as the DLL is; wine's null
# display driver, so that message boxes open without a display), and keeps a
# wineserver for it.
#   wine_prefix.sh PREFIX win32|win64
set -euo pipefail
export WINEPREFIX=$1 WINEARCH=${2:-win32} WINEDEBUG=-all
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
# Wine's own services start with the server's first program and live as long
# as it: started here, without the tests' output pipes, so that no test's
# pipe stays open until the server ends (its test would end only then).
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
