#!/usr/bin/env bash
# The Wine prefix and the persistent wineserver the Windows build's tests share.
#   tests/support/wine.sh start PREFIX    makes the prefix when missing, starts the server
#   tests/support/wine.sh stop PREFIX     stops the server (and every Wine process of PREFIX)
# The prefix's %TEMP% is emptied at the start and must be empty again at the stop, as the
# Linux suite's TMPDIR: a test that leaves a file or folder there fails the run (the stop
# names what was left, and removes it).
set -euo pipefail
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
case "$1" in
  start)
    command -v wine >/dev/null || { echo "wine.sh: wine is not installed" >&2; exit 1; }
    mkdir -p "$WINEPREFIX"
    # A server left by an earlier run that was stopped goes first.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    # -p: the server stays when its last client leaves, for the next test. Its output and
    # that of the prefix's own processes go nowhere: ctest would wait for them to close.
    wineserver -p </dev/null >/dev/null 2>&1
    # A new prefix is made by the first program; wineboot does it once, here.
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1
    # The prefix's services (services.exe, winedevice.exe ...) start with its first program
    # and stay with the server: started here, with nothing of ctest's open, so that no test's
    # output pipe stays open behind them.
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
    temp=$(wine cmd /c echo %TEMP% </dev/null 2>/dev/null | tr -d '\r')
    temp=$(winepath -u "$temp" </dev/null 2>/dev/null)
    [ -n "$temp" ] && [ -d "$temp" ] || { echo "wine.sh: no %TEMP% in $WINEPREFIX" >&2; exit 1; }
    find "$temp" -mindepth 1 -delete
    printf '%s\n' "$temp" >"$WINEPREFIX/quorvel-temp-folder"
    echo "wineserver running for $WINEPREFIX, %TEMP% $temp"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    temp=$(cat "$WINEPREFIX/quorvel-temp-folder" 2>/dev/null || true)
    if [ -n "$temp" ] && [ -d "$temp" ] && [ -n "$(ls -A "$temp")" ]; then
      echo "wine.sh: the tests left this in %TEMP% ($temp):" >&2
      (cd "$temp" && find . -mindepth 1 | sort) >&2
      find "$temp" -mindepth 1 -delete
      exit 1
    fi
    ;;
  *) echo "wine.sh: start or stop" >&2; exit 2 ;;
esac
