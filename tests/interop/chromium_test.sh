#!/usr/bin/env bash
# Chromium plays what we write: a finished recording (every frame, its duration), a recording
# killed with SIGKILL (the frames of its complete fragments, as ffprobe counts them, and their
# duration) and the same recording cut at a fragment boundary and inside a fragment. Chromium
# runs headless on a local page (file://, nothing served) that plays the movie muted at a high
# rate and logs the decoded frame count, the duration and any error code on the console.
# Exits 77 (skipped) when chromium is missing or cannot play H.264 at all.
set -euo pipefail
shopt -s inherit_errexit
cli=$1
movdump=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-chromium-test.XXXXXX")
# Chromium keeps folders of its own in TMPDIR (org.chromium.Chromium.*): here, they go with $dir.
export TMPDIR=$dir/tmp
mkdir "$TMPDIR"
browser=
cleanup() {
  if [ -n "$browser" ]; then
    kill "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "chromium_test: $*" >&2; exit 1; }
skip() { echo "chromium_test: skipped: $*" >&2; exit 77; }
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
top_level() { "$movdump" "$1" | grep -c "^$2 " || true; }
. "$(dirname "$0")/killed_recording.sh"
. "$(dirname "$0")/../support/peers.sh"

command -v chromium >/dev/null || peer_missing chromium_test "no chromium on PATH"

. "$(dirname "$0")/../support/chromium.sh"

# H.264 at all: a movie ffmpeg writes with libx264. If this does not play, Chromium lacks the codec.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 -pix_fmt yuv420p "$dir/x264.mp4"
got=$(play "$dir/x264.mp4")
case $got in
  "ended 30 "*) ;;
  error*) skip "chromium cannot play the H.264 movie ffmpeg writes ($got)" ;;
  *) fail "x264.mp4: chromium says '$got', want 30 frames" ;;
esac

# A finished recording: 90 frames, 3 seconds.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 90 -f rawvideo -pix_fmt bgra - |
  "$cli" record --quiet --size 320x240 --fps 30 "$dir/finished.mov" || fail "recording failed"
[ "$(top_level "$dir/finished.mov" moov)" = 1 ] && [ "$(top_level "$dir/finished.mov" moof)" = 0 ] ||
  fail "the finished recording is not one plain movie"
got=$(played "$dir/finished.mov" 90)

# A recording killed for real (killed_recording.sh).
killed_recording
cp "$recording" "$dir/killed.mov"
want=$(frames "$dir/killed.mov")
[ "$want" -ge 90 ] || fail "only $want frames in the interrupted recording"
killed=$(played "$dir/killed.mov" "$want")

# The same recording cut at the end of its second fragment, and in the middle of the media of
# its third (whose fragment header is not written yet): the frames of two fragments either way.
ends=$("$movdump" "$dir/killed.mov" | awk '$1 == "moof" { n++; if (n <= 3) print $3 + $5 }' | tr '\n' ' ')
read -r _ cut_at third_end <<<"$ends"
head -c "$cut_at" "$dir/killed.mov" >"$dir/cut.mov"
head -c $((cut_at + (third_end - cut_at) / 2)) "$dir/killed.mov" >"$dir/cut-mid.mov"
want_cut=$(frames "$dir/cut.mov")
[ "$want_cut" -lt "$want" ] || fail "the cut file holds every frame"
[ "$(frames "$dir/cut-mid.mov")" = "$want_cut" ] || fail "ffprobe: $(frames "$dir/cut-mid.mov") frames cut mid-fragment"
cut=$(played "$dir/cut.mov" "$want_cut")
cut_mid=$(played "$dir/cut-mid.mov" "$want_cut")
echo "chromium_test: finished: $got; killed (ffprobe $want frames): $killed;" \
  "cut (ffprobe $want_cut frames): $cut; cut mid-fragment: $cut_mid"
