#!/usr/bin/env bash
# The Wine prefix and the persistent wineserver the Windows build's tests share.
#   tests/support/wine.sh start PREFIX    makes the prefix when missing, starts the server
#   tests/support/wine.sh stop PREFIX     stops the server (and every Wine process of PREFIX)
set -euo pipefail
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
case "$1" in
  start)
    command -v wine >/dev/null || { echo "wine.sh: wine is not installed" >&2; exit 1; }
    mkdir -p "$WINEPREFIX"
    # -p: the server stays when its last client leaves, for the next test.
    wineserver -p
    # A new prefix is made by the first program; wineboot does it once, here.
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
    echo "wineserver running for $WINEPREFIX"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *) echo "wine.sh: start or stop" >&2; exit 2 ;;
esac
