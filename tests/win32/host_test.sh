#!/usr/bin/env bash
# The C host of examples/record.c under Wine, three ways: linked with the import library,
# and loading Quorvel.dll at run time by the operations' names and by their ordinals. It
# records (single and multi-pass, with a sound track, flattened), converts a sound file,
# and the Linux peers read every movie back: ffprobe for the tracks and frames, ffmpeg
# decoding all of it without an error, GStreamer's discoverer and Chromium (every frame, its
# duration) when they are installed.
#   tests/win32/host_test.sh BIN_DIR
set -euo pipefail
bin=$1
support=$(cd "$(dirname "$0")/../support" && pwd)
. "$support/peers.sh"
command -v wine >/dev/null || peer_missing host_test "wine is not installed"
command -v ffmpeg >/dev/null || peer_missing host_test "ffmpeg is not installed"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-win32-host.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "host_test: $*" >&2; exit 1; }
probe() { ffprobe -v error -select_streams "$1" -show_entries "$2" -of default=nw=1:nk=1 "$3"; }
host() {
  local log=$dir/host.log
  (cd "$dir" && wine "$@") >"$log" 2>&1 || { cat "$log" >&2; fail "wine $* failed"; }
}
cd "$dir"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k sound.mp3

host "$bin/record.exe" linked.mov --sound sound.mp3 --flatten
host "$bin/record_loader.exe" by-name.mov --multipass
host "$bin/record_loader.exe" --by-ordinal by-ordinal.mov --sound sound.mp3
host "$bin/record_loader.exe" --convert sound.mp3 converted.mov

for movie in linked by-name by-ordinal; do
  m=$dir/$movie.mov
  [ "$(probe v:0 stream=codec_name "$m")" = h264 ] || fail "$movie: not H.264"
  [ "$(probe v:0 stream=width,height "$m" | tr '\n' x)" = 640x360x ] || fail "$movie: not 640 x 360"
  [ "$(probe v:0 stream=nb_frames "$m")" = 90 ] || fail "$movie: not 90 frames"
  errors=$(ffmpeg -v error -i "$m" -f null - 2>&1) || fail "$movie: ffmpeg cannot decode it"
  [ -z "$errors" ] || fail "$movie: ffmpeg decodes it with errors: $errors"
  if command -v gst-discoverer-1.0 >/dev/null; then
    gst-discoverer-1.0 "$m" >"$dir/gst.log" 2>&1 || { cat "$dir/gst.log" >&2; fail "$movie: GStreamer cannot read it"; }
  fi
done
if command -v chromium >/dev/null; then
  browser=
  . "$support/chromium.sh"
  # Chromium's own folders go into one of ours, removed with it.
  mkdir "$dir/chromium-tmp"
  for movie in linked by-name by-ordinal; do
    (export TMPDIR=$dir/chromium-tmp && played "$dir/$movie.mov" 90 >/dev/null) || exit 1
  done
fi
for movie in linked by-ordinal; do
  [ "$(probe a:0 stream=codec_name "$dir/$movie.mov")" = mp3 ] || fail "$movie: no MP3 sound track"
done
[ -z "$(probe a stream=codec_name "$dir/by-name.mov")" ] || fail "by-name: a sound track it was not given"
# Flattened: the movie header comes before the media data.
[ "$(head -c 28 "$dir/linked.mov" | tail -c 4)" = moov ] || fail "linked: not flattened"
[ "$(probe a:0 stream=codec_name "$dir/converted.mov")" = aac ] || fail "converted: no AAC sound track"
errors=$(ffmpeg -v error -i "$dir/converted.mov" -f null - 2>&1) || fail "converted: ffmpeg cannot decode it"
[ -z "$errors" ] || fail "converted: ffmpeg decodes it with errors: $errors"
echo "host_test: the linked, by-name and by-ordinal hosts recorded, converted and flattened under Wine"
