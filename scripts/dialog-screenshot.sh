#!/usr/bin/env bash
# Takes pictures of the compression settings dialog and the sound settings dialog on a
# private Xvfb:
#   scripts/dialog-screenshot.sh [BUILD_DIR] [OUT.png] [SOUND_OUT.png]
#   (default: build, docs/settings-dialog.png, docs/sound-dialog.png)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=${2:-$here/docs/settings-dialog.png}
sound_out=${3:-$here/docs/sound-dialog.png}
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

"$build/tools/quorvel/quorvel" settings --fps 30 >/dev/null &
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

# The sound dialog, as quorvel convert shows it for a stereo 44.1 kHz source.
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -ac 2 "$work/tone.wav"
"$build/tools/quorvel/quorvel" convert "$work/tone.wav" "$work/tone.mov" >/dev/null 2>&1 &
cli_pid=$!
window=$(timeout 20 xdotool search --sync --name "Sound Settings" | head -n 1)
xdotool windowfocus --sync "$window"
sleep 1
xwd -silent -id "$window" | xwdtopnm 2>/dev/null | pnmtopng > "$sound_out"
xdotool key Escape
wait "$cli_pid" || true
cli_pid=""
echo "$sound_out"
