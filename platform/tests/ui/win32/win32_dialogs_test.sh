#!/usr/bin/env bash
# The native Windows dialogs under Wine on a private Xvfb, driven by xdotool: each dialog is
# opened by a small host (dialog-host.exe), changed by keyboard (Alt and the underlined
# letter, arrows, Home and End, typing), accepted with Enter or cancelled with Escape, and
# the settings it gives back, the events its filter saw, its owner window and the preview
# it drew are checked. The off-screen bitmap is checked on the real GDI first.
#   win32_dialogs_test.sh DIALOG_HOST_EXE [WINE [SELECT_HOST_EXE]]
# With SELECT_HOST_EXE (a C host of Quorvel.dll, beside the DLL) the whole SelectCodecParams
# call is checked too.
# WINEPREFIX, when set, is used as it is (a prefix made once for the whole run); otherwise
# the test makes a prefix of its own in its folder. Without wine, Xvfb or xdotool: see
# ../../../../tests/support/peers.sh.
set -euo pipefail
host=$1
wine=${2:-wine}
select_host=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../../tests/support/peers.sh"
. "$here/../../../../tests/support/xvfb.sh"
for program in "$wine" Xvfb xdotool; do
  command -v "$program" >/dev/null || peer_missing win32_dialogs_test "$program missing"
done
dir=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  # The prefix's own server, when the prefix is ours, goes with it.
  if [ "${own_prefix:-0}" = 1 ]; then WINEPREFIX=$dir/prefix wineserver -k 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "win32_dialogs_test: $*" >&2; exit 1; }

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$dir/prefix
  own_prefix=1
  # The prefix's server keeps its socket folder under TMPDIR after it exits; in the test's
  # folder it goes when the folder does.
  mkdir "$dir/tmp"
  export TMPDIR=$dir/tmp
fi
start_xvfb 1024x768x24

# A new prefix is made before the first dialog, so that its making (a minute on a loaded
# machine) is not counted against a dialog's time.
if [ "${own_prefix:-0}" = 1 ]; then
  timeout 300 "$wine" wineboot --init >/dev/null 2>>"$dir/wine.log" || fail "Wine could not make its prefix"
fi

run_host() { timeout 120 "$wine" "$host" "$@" 2>>"$dir/wine.log" | tr -d '\r'; }

# Starts the host with its arguments in the background, waits for the dialog named $title,
# types the keys and leaves the host's output in $dir/out.
answer() {
  local title=$1 window
  shift
  local keys=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do keys+=("$1"); shift; done
  shift
  run_host "$@" >"$dir/out" &
  local pid=$!
  window=$(timeout 40 xdotool search --sync --name "^$title\$" | head -n 1) || fail "no $title dialog for $*"
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  sleep 0.3
  xdotool key --delay 60 "${keys[@]}"
  # On a loaded machine Wine can drop keys typed while it is still bringing the dialog up:
  # the dialog then waits with nothing done. Its keys are typed once more in that case; a
  # sequence that was only partly lost then gives wrong settings, which the checks catch.
  for _ in $(seq 80); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null && xdotool search --name "^$title\$" >/dev/null 2>&1; then
    echo "win32_dialogs_test: the keys for $* typed again" >&2
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --delay 60 "${keys[@]}"
  fi
  local status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    # What the host printed and Wine's last words, for a failure that only shows under load.
    cat "$dir/out" >&2
    tail -n 20 "$dir/wine.log" >&2
    fail "the host failed for $* (status $status)"
  fi
}
has() { grep -qxF -- "$1" "$dir/out" || { cat "$dir/out" >&2; fail "expected \"$1\" ($2)"; }; }
field() { grep -o "$1=[^ ]*" "$dir/out" | head -n 1 | cut -d= -f2; }

# The off-screen bitmap: sizes, colour table, row order, a second bitmap, the fallback.
run_host bitmap >"$dir/out" || { cat "$dir/out" >&2; fail "bitmap checks"; }
grep -q FAILED "$dir/out" && { cat "$dir/out" >&2; fail "bitmap checks"; }

# Compression settings, Enter at once: the defaults come back, OK is the default button.
answer "Compression Settings" Return -- image
has "status=0" "accepted"
has "shown=1 okDefault=1" "OK is the default button"
has "accepted=1 frameRate=0 keyFrames=0 interval=24 dataRate=0 limitKbit=100 quality=512 multiPass=0 reordering=1" \
  "defaults"

# Every control by keyboard, with a filter: the next frame rate, key frames every 10, the
# best quality, a limit of 2500 kbit/s, multi-pass, no reordering.
answer "Compression Settings" alt+f Down alt+e 1 0 alt+q End alt+t 2 5 0 0 alt+m alt+r Return -- image --filter
has "accepted=1 frameRate=655360 keyFrames=1 interval=10 dataRate=1 limitKbit=2500 quality=1023 multiPass=1 reordering=0" \
  "settings chosen by keyboard"
# The filter heard of the dialog's start first (WM_INITDIALOG), then of the keys typed.
has "first what=15 message=272" "the first event is the dialog's start"
typed=$(field typed)
[[ $typed == *f*e*10*q*t*2500*m*r* ]] || fail "the keys typed reached the filter in order, not '$typed'"
[ "$(field keyDowns)" -ge 14 ] || fail "every key reached the filter"
[ "$(field events)" = "$(field forwarded)" ] || fail "events counted twice or lost"
has "owned=1 ownerDisabled=1 ownerEnabledAfter=1" "owned by the host's window, which is disabled while it is up"
# The preview was drawn again for the new quality, and looks different.
medium=$(grep -m1 '^preview quality=512 ' "$dir/out" | cut -d= -f3)
best=$(grep '^preview quality=1023 ' "$dir/out" | tail -n 1 | cut -d= -f3)
[ -n "$medium" ] && [ -n "$best" ] || fail "no preview for Medium and Best"
[ "$medium" != "$best" ] || fail "the preview at Best is drawn like the one at Medium"
grep -q '^text=About .* per minute while the picture holds still' "$dir/out" || fail "no estimate under the preview"

# The host's rate in the list, no automatic choices: key frames every 24 by default.
answer "Compression Settings" Return -- image --rate 1638400 --no-zero
has "accepted=1 frameRate=1638400 keyFrames=1 interval=24 dataRate=0 limitKbit=100 quality=512 multiPass=0 reordering=1" \
  "the host's rate, key frames every 24"

# Escape cancels, even after changes, and gives the request back.
answer "Compression Settings" alt+q Home Escape -- image --filter
has "status=-128" "cancelled"
has "accepted=0 frameRate=0 keyFrames=0 interval=24 dataRate=0 limitKbit=100 quality=512 multiPass=0 reordering=1" \
  "the request's settings after a cancel"

# A filter that keeps Escape from the dialog: the dialog does not close on it, and the
# Enter after it accepts.
answer "Compression Settings" Escape alt+a Return -- image --keep-escape
has "status=0" "Escape kept from the dialog by its filter"
typed=$(field typed)
[ "$typed" = a ] || fail "the filter saw '$typed', not the Alt+A after the Escape it kept"

# Sound settings, Enter at once: AAC 128 kbit/s stereo at the source's rate, quality High.
answer "Sound Settings" Return -- sound --source "song.mp3|MP3, 44.1 kHz stereo"
has "accepted=1 format=mp4a rate=44100 channels=2 size=16 bitRate=128000 quality=96" "sound defaults"
has "text=Converting song.mp3|MP3, 44.1 kHz stereo" "the source named"
has "text=AAC, 128 kbit/s|0.96 MB per minute" "the summary"

# Linear PCM, mono, 32-bit, 48 kHz by keyboard (Tab from the format to the channels), with
# a filter.
answer "Sound Settings" alt+f End Tab Home alt+z End alt+r End Return -- sound --filter
has "accepted=1 format=in32 rate=48000 channels=1 size=32 bitRate=0 quality=0" "sound chosen by keyboard"
has "text=Linear PCM, 32-bit, 48.0 kHz mono|11.5 MB per minute" "the summary follows the choice"
has "first what=15 message=272" "the sound dialog's filter hears of its start first"
has "owned=1 ownerDisabled=1 ownerEnabledAfter=1" "the sound dialog is owned by the host's window"

answer "Sound Settings" alt+f Home Escape -- sound
has "status=-128" "sound dialog cancelled"
has "accepted=0 format=mp4a rate=44100 channels=2 size=0 bitRate=128000 quality=0" "the request's sound settings"

if [ -n "$select_host" ]; then
  # The whole call in Quorvel.dll: key frames every 10 chosen, the settings the library
  # reports, the options taken by the next session only; the callback called; the host's
  # window not used: the dialog has no owner and the host's window stays enabled.
  export QUORVEL_DIALOG_REPORT_FD=1
  host=$select_host
  answer "Compression Settings" alt+e 1 0 Return --
  has "image frameRate=1638400 keyFrames=10 quality=512 limitKbit=0 multiPass=0 frameReordering=1" \
    "the settings chosen, reported by the library"
  grep -q "^select=1 error=0 callbacks=[1-9][0-9]* owned=0 enabledAfter=1\$" "$dir/out" ||
    { cat "$dir/out" >&2; fail "SelectCodecParams accepted with its callback and no owner"; }
  has "session=1 again=0" "the options go to the next session alone"
  # Cancelled: 0, error 0, and the options set before are gone.
  answer "Compression Settings" Escape -- --no-callback
  has "select=0 error=0 callbacks=0 owned=-1 enabledAfter=1" "SelectCodecParams cancelled"
  has "session=0 again=0" "no options after a cancel"
  unset QUORVEL_DIALOG_REPORT_FD

  # The sound settings of ConvertMP3ToAAC: 24-bit linear PCM chosen by keyboard, and the
  # converted movie holds it (read by the Linux ffprobe).
  if command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null; then
    unset QUORVEL_SOUND_SETTINGS
    ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1:sample_rate=44100 -ac 2 -c:a libmp3lame \
      "$dir/in.mp3"
    answer "Sound Settings" alt+f End alt+z Down Return -- --convert "$(winepath -w "$dir/in.mp3")" \
      "$(winepath -w "$dir/out.mov")"
    has "convert=1" "ConvertMP3ToAAC with the dialog"
    [ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels,sample_rate -of csv=p=0 \
      "$dir/out.mov")" = "pcm_s24be,44100,2" ] || fail "the converted movie holds 24-bit PCM, stereo, 44.1 kHz"
  fi
fi
echo "win32_dialogs_test: ok"
