#!/usr/bin/env bash
# Takes a picture of the compression settings dialog on a private Xvfb:
#   scripts/dialog-screenshot.sh [BUILD_DIR] [OUT.png]   (default: build, docs/settings-dialog.png)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=${2:-$here/docs/settings-dialog.png}
work=$(mktemp -d)
xvfb_pid=""
cli_pid=""
cleanup() {
  [ -n "$cli_pid" ] && kill "$cli_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

"$build/tools/quorvel/quorvel" settings >/dev/null &
cli_pid=$!
window=$(timeout 20 xdotool search --sync --name "Compression Settings" | head -n 1)
xdotool windowfocus --sync "$window"
# Medium quality, key frames every 30 frames, and the preview given time to appear.
xdotool key --delay 60 alt+e ctrl+a
xdotool type --delay 60 30
xdotool key --delay 60 Tab alt+q
sleep 2
xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng > "$out"
xdotool key Escape
wait "$cli_pid" || true
cli_pid=""
echo "$out"
