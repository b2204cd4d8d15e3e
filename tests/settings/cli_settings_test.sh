#!/usr/bin/env bash
# quorvel record --settings and quorvel settings on a private Xvfb, driven by xdotool:
# the dialog shows the first frame, the settings chosen there reach the movie, and every
# frame (the first one included) is recorded. Without Xvfb or xdotool: see ../support/peers.sh.
set -euo pipefail
cli=$1
. "$(dirname "$0")/../support/peers.sh"
. "$(dirname "$0")/../support/xvfb.sh"
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || peer_missing cli_settings_test "Xvfb or xdotool missing"
dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "cli_settings_test: $*" >&2; exit 1; }

start_xvfb 1024x768x24

# Answers the dialog that the command in the background shows: keys, then Enter or Escape.
answer() {
  local window title=${title:-Compression Settings}
  window=$(timeout 20 xdotool search --sync --name "$title" | head -n 1) || return 1
  xdotool windowfocus --sync "$window"
  [ $# -gt 0 ] && xdotool key --delay 40 "$@"
  return 0
}

ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 75 -f rawvideo -pix_fmt bgra - >"$dir/in.bgra"

# Key frames every 10 frames, chosen in the dialog; 75 frames in, 75 frames out.
timeout 60 "$cli" record --quiet --settings --size 176x144 --fps 25 "$dir/chosen.mov" <"$dir/in.bgra" &
pid=$!
answer alt+e ctrl+a 1 0 Tab Return || fail "no dialog"
wait "$pid" || fail "record --settings failed"
[ "$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
  "$dir/chosen.mov")" = 75 ] || fail "frame count"
keys=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$dir/chosen.mov" | grep -c K)
[ "$keys" -ge 8 ] || fail "key frames every 10 frames expected, found $keys in 75"

# Escape: no movie, a clear message, exit status 1.
timeout 60 "$cli" record --quiet --settings --size 176x144 --fps 25 "$dir/none.mov" <"$dir/in.bgra" 2>"$dir/err" &
pid=$!
answer Escape || fail "no dialog"
if wait "$pid"; then fail "a cancelled dialog recorded"; fi
grep -q "no settings chosen" "$dir/err" || fail "no message after Escape"

timeout 60 "$cli" settings >"$dir/out" &
pid=$!
answer Return || fail "no dialog"
wait "$pid" || fail "quorvel settings failed"
grep -q "settings accepted" "$dir/out" || fail "quorvel settings said nothing"

# Settings chosen in the dialog come back as the record options they equal, are kept with
# --save, open the next dialog with --settings-file, and reach a recording through
# record --settings-file.
expected="--quality max --keyframes 10 --limit 2500 --multipass"
timeout 60 "$cli" settings --save "$dir/kept.txt" >"$dir/out" &
pid=$!
answer alt+q End alt+e ctrl+a 1 0 alt+t ctrl+a 2 5 0 0 Tab alt+m Return || fail "no dialog"
wait "$pid" || fail "quorvel settings --save failed"
grep -qx "  $expected" "$dir/out" || fail "printed options: $(cat "$dir/out")"
grep -qx -- "$expected" "$dir/kept.txt" || fail "kept options: $(cat "$dir/kept.txt")"
timeout 60 "$cli" settings --settings-file "$dir/kept.txt" >"$dir/out" &
pid=$!
answer Return || fail "no dialog"
wait "$pid" || fail "quorvel settings --settings-file failed"
grep -qx "  $expected" "$dir/out" || fail "the dialog did not open with the kept settings: $(cat "$dir/out")"
# The host's frame rate is the dialog's rate.
timeout 60 "$cli" settings --fps 25 >"$dir/out" &
pid=$!
answer Return || fail "no dialog"
wait "$pid" || fail "quorvel settings --fps failed"
grep -q -- "--fps 25$" "$dir/out" || fail "the host's frame rate was not shown: $(cat "$dir/out")"

timeout 120 "$cli" record --quiet --settings-file "$dir/kept.txt" --size 176x144 --fps 25 "$dir/kept.mov" \
  <"$dir/in.bgra" || fail "record --settings-file failed"
keys=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$dir/kept.mov" | grep -c K)
[ "$keys" -ge 8 ] || fail "record --settings-file: key frames every 10 frames expected, found $keys in 75"
printf -- '--quality max\n--audio x.mp3\n' >"$dir/bad.txt"
if "$cli" record --settings-file "$dir/bad.txt" --size 176x144 --fps 25 "$dir/bad.mov" </dev/null 2>"$dir/err"; then
  fail "a settings file with --audio was taken"
fi
grep -q "bad.txt" "$dir/err" || fail "the refused settings file is not named: $(cat "$dir/err")"

# quorvel convert with its sound dialog cancelled: the dialog named, not the source blamed,
# and an existing destination as it was.
ffmpeg -v error -f lavfi -i sine=duration=2 -c:a libmp3lame "$dir/tone.mp3"
echo old >"$dir/old.mov"
QUORVEL_SOUND_SETTINGS= timeout 60 "$cli" convert -y "$dir/tone.mp3" "$dir/old.mov" 2>"$dir/err" &
pid=$!
title="Sound Settings" answer Escape || fail "no sound dialog"
if wait "$pid"; then fail "a cancelled sound dialog converted"; fi
grep -q "the sound dialog was cancelled" "$dir/err" && [ "$(cat "$dir/old.mov")" = old ] \
  || { cat "$dir/err"; fail "convert after a cancelled dialog"; }
ls "$dir" | grep -q partial && fail "a cancelled convert left a file"
echo "cli_settings_test: passed"
