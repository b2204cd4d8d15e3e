#!/usr/bin/env bash
# The command-line recorder: the demo, a recording from standard input (single and
# multi-pass), and clear failures.
set -euo pipefail
cli=$1
dir=$2
rm -rf "$dir"; mkdir -p "$dir"
fail() { echo "cli_test: $*" >&2; exit 1; }
probe() { ffprobe -v error -select_streams v:0 -show_entries "$1" -of default=nw=1:nk=1 "$2"; }

"$cli" demo "$dir/demo.mov" 2>"$dir/demo.log" || { cat "$dir/demo.log"; fail "demo failed"; }
[ "$(probe stream=codec_name "$dir/demo.mov")" = h264 ] || fail "demo is not H.264"
[ "$(probe stream=width,height "$dir/demo.mov" | tr '\n' x)" = "1280x720x" ] || fail "demo size"
[ "$(probe stream=nb_frames "$dir/demo.mov")" = 150 ] || fail "demo frame count"
[ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_type -of csv=p=0 "$dir/demo.mov")" = audio ] \
  || fail "demo has no sound track"
# Flattened: the movie header comes before the media data.
[ "$(head -c 28 "$dir/demo.mov" | tail -c 4)" = moov ] || fail "demo is not flattened"

# 30 frames of a test pattern as ffmpeg writes raw video (top-down BGRA).
ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 -f rawvideo -pix_fmt bgra - >"$dir/in.bgra"
"$cli" record --quiet --size 176x144 --fps 25 --bitrate 300 "$dir/single.mov" <"$dir/in.bgra" || fail "record failed"
[ "$(probe stream=nb_frames "$dir/single.mov")" = 30 ] || fail "single-pass frame count"
"$cli" record --quiet --size 176x144 --fps 25 --bitrate 300 --multipass "$dir/multi.mov" <"$dir/in.bgra" \
  || fail "multi-pass from standard input failed"
[ "$(probe stream=nb_frames "$dir/multi.mov")" = 30 ] || fail "multi-pass frame count"
"$cli" record --quiet --input "$dir/in.bgra" --size 176x144 --fps 25 --quality high --multipass "$dir/multi2.mov" \
  || fail "multi-pass from a file failed"

# Sound added to a recording, then the recording flattened in place.
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame "$dir/tone_mp3.mov"
"$cli" record --quiet --size 176x144 --fps 25 --audio "$dir/tone_mp3.mov" "$dir/sound.mov" <"$dir/in.bgra" \
  || fail "record --audio failed"
[ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$dir/sound.mov")" = mp3 ] \
  || fail "recording has no mp3 sound track"
"$cli" flatten "$dir/sound.mov" || fail "flatten failed"
[ "$(head -c 28 "$dir/sound.mov" | tail -c 4)" = moov ] || fail "flattened movie does not start with its header"
[ ! -e "$dir/sound.mov.temp.mov" ] || fail "temporary file left after flattening"
echo "not a movie" >"$dir/text.mov"
if "$cli" flatten "$dir/text.mov" 2>"$dir/err.log"; then fail "a text file was flattened"; fi
grep -q "error -2048" "$dir/err.log" || fail "no message for a text file"
if "$cli" record --quiet --size 176x144 --fps 25 --audio "$dir/none.mp3" "$dir/x.mov" <"$dir/in.bgra" 2>"$dir/err.log"; then
  fail "a missing sound file was accepted"
fi
grep -q "none.mp3" "$dir/err.log" || fail "no message for a missing sound file"

# The picture is upright: the top-left of testsrc2 decodes close to ffmpeg's own reading.
ours=$(ffmpeg -v error -i "$dir/single.mov" -frames:v 1 -vf crop=8:8:4:4,scale=1:1 -f rawvideo -pix_fmt gray - | od -An -tu1)
want=$(ffmpeg -v error -f rawvideo -pix_fmt bgra -s 176x144 -i "$dir/in.bgra" -frames:v 1 -vf crop=8:8:4:4,scale=1:1 \
  -f rawvideo -pix_fmt gray - | od -An -tu1)
[ $(( ours > want ? ours - want : want - ours )) -le 12 ] || fail "picture is not upright ($ours vs $want)"

# Clear failures: bad options, a file that cannot be created.
if "$cli" record --size 0x10 --fps 25 "$dir/x.mov" </dev/null 2>"$dir/err.log"; then fail "bad size accepted"; fi
grep -q -- "--size" "$dir/err.log" || fail "no message for a bad size"
if "$cli" record --size 16x16 --fps 25 "$dir/no/such/dir/x.mov" <"$dir/in.bgra" 2>"$dir/err.log"; then
  fail "unwritable path accepted"
fi
grep -q "cannot create" "$dir/err.log" || fail "no message for an unwritable path"
"$cli" record --help | grep -q multipass || fail "no help"
echo "cli_test: passed"
