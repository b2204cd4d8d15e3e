#!/usr/bin/env bash
# quorvel convert and the sound dialog on a private Xvfb, driven by xdotool: an accepted
# dialog prints its QUORVEL_SOUND_SETTINGS line, --save keeps it, and --sound-settings gives
# the same conversion with no dialog and no display. Exit 77 (skipped) without Xvfb or xdotool.
set -euo pipefail
cli=$1
. "$(dirname "$0")/../support/peers.sh"
. "$(dirname "$0")/../support/xvfb.sh"
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || peer_missing cli_sound_settings_test "Xvfb or xdotool missing"
dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "cli_sound_settings_test: $*" >&2; exit 1; }

start_xvfb 1024x768x24
unset QUORVEL_SOUND_SETTINGS

answer() {
  local window
  window=$(timeout 20 xdotool search --sync --name "Sound Settings" | head -n 1) || return 1
  xdotool windowfocus --sync "$window"
  sleep 0.3
  xdotool key --delay 60 "$@"
}

ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" -ac 2 "$dir/tone.wav"

# 192 kbit/s chosen in the dialog (two steps down from 128 kbit/s).
timeout 60 "$cli" convert --save "$dir/sound.txt" "$dir/tone.wav" "$dir/a.mov" >"$dir/out" 2>&1 &
pid=$!
answer alt+b Down Down Return Return || fail "no dialog"
wait "$pid" || fail "convert failed: $(cat "$dir/out")"
line="QUORVEL_SOUND_SETTINGS=format=aac,rate=44100,channels=2,bitrate=192000"
grep -qx "$line" "$dir/out" || fail "printed: $(cat "$dir/out")"
grep -qx "$line" "$dir/sound.txt" || fail "kept: $(cat "$dir/sound.txt")"

# The kept line, without a display: the same format, no dialog.
DISPLAY= timeout 60 "$cli" convert --sound-settings "$dir/sound.txt" "$dir/tone.wav" "$dir/b.mov" >"$dir/out" 2>&1 ||
  fail "convert --sound-settings failed: $(cat "$dir/out")"
for movie in a b; do
  IFS=, read -r codec rate <<<"$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,bit_rate \
    -of csv=p=0 "$dir/$movie.mov")"
  [ "$codec" = aac ] || fail "$movie.mov: $codec"
  # Well above what the default 128 kbit/s gives.
  [ "$rate" -gt 150000 ] || fail "$movie.mov: $rate bit/s for 192 kbit/s"
done

# A file that holds no settings line is refused, and nothing is written.
echo "# nothing" >"$dir/empty.txt"
if DISPLAY= "$cli" convert --sound-settings "$dir/empty.txt" "$dir/tone.wav" "$dir/c.mov" 2>"$dir/err"; then
  fail "an empty settings file was taken"
fi
grep -q "empty.txt" "$dir/err" || fail "the refused file is not named: $(cat "$dir/err")"
[ ! -e "$dir/c.mov" ] || fail "a movie was written"
echo "cli_sound_settings_test: passed"
