#!/usr/bin/env bash
# The command-line recorder: the demo, recordings from standard input and files (single
# and multi-pass), options, progress and log lines, and outputs it must refuse or keep.
set -euo pipefail
cli=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-cli-test.XXXXXX")
trap 'umount "$dir/small" 2>/dev/null || true; rm -rf "$dir"' EXIT
fail() { echo "cli_test: $*" >&2; exit 1; }
probe() { ffprobe -v error -select_streams v:0 -show_entries "$1" -of default=nw=1:nk=1 "$2"; }
# Runs the recorder expecting a failure with status $1 and a message matching $2.
refused() {
  local status=$1 pattern=$2
  shift 2
  local got=0
  "$cli" "$@" </dev/null >"$dir/out.log" 2>"$dir/err.log" || got=$?
  [ "$got" = "$status" ] || { cat "$dir/err.log" >&2; fail "'$*' exited $got, not $status"; }
  grep -q -- "$pattern" "$dir/err.log" || { cat "$dir/err.log" >&2; fail "'$*' did not say '$pattern'"; }
}

# The demo, twice: it replaces its own output.
for run in 1 2; do
  "$cli" demo "$dir/demo.mov" 2>"$dir/demo.log" || { cat "$dir/demo.log"; fail "demo run $run failed"; }
done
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
cat "$dir/in.bgra" | "$cli" record --quiet --size 176x144 --fps 25 --bitrate 300 --multipass "$dir/multi.mov" \
  || fail "multi-pass from a pipe failed"
[ "$(probe stream=nb_frames "$dir/multi.mov")" = 30 ] || fail "multi-pass frame count"
"$cli" record --quiet --input "$dir/in.bgra" --size=176x144 --fps=25 --quality high --multipass "$dir/multi2.mov" \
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
# The sound of a movie converted into a new movie, without a display (the default AAC).
DISPLAY= "$cli" convert "$dir/tone_mp3.mov" "$dir/converted.mov" && [ "$(ffprobe -v error -select_streams a:0 \
  -show_entries stream=codec_tag_string -of csv=p=0 "$dir/converted.mov")" = mp4a ] || fail "convert failed"

# The picture is upright: the top-left of testsrc2 decodes close to ffmpeg's own reading.
ours=$(ffmpeg -v error -i "$dir/single.mov" -frames:v 1 -vf crop=8:8:4:4,scale=1:1 -f rawvideo -pix_fmt gray - | od -An -tu1)
want=$(ffmpeg -v error -f rawvideo -pix_fmt bgra -s 176x144 -i "$dir/in.bgra" -frames:v 1 -vf crop=8:8:4:4,scale=1:1 \
  -f rawvideo -pix_fmt gray - | od -An -tu1)
[ $(( ours > want ? ours - want : want - ours )) -le 12 ] || fail "picture is not upright ($ours vs $want)"

# Fractional rates: 30 frames at 30000/1001 last 30 * 1001 / 30000 s = 1.001 s, in the rate's own
# time scale (a frame lasts 1001 of 30000 units).
"$cli" record --quiet --input "$dir/in.bgra" --size 176x144 --fps 30000/1001 "$dir/ntsc.mov" || fail "30000/1001 refused"
[ "$(probe stream=duration_ts "$dir/ntsc.mov")" = 30030 ] || fail "30000/1001 duration $(probe stream=duration_ts "$dir/ntsc.mov")"
[ "$(probe stream=time_base "$dir/ntsc.mov")" = 1/30000 ] || fail "30000/1001 time base $(probe stream=time_base "$dir/ntsc.mov")"

# Options: --verbose anywhere, --version, help, and clear refusals.
"$cli" --version | grep -q '^quorvel [0-9]' || fail "no --version"
"$cli" --help | grep -q -- --verbose || fail "--verbose not in the help"
"$cli" record --help | grep -q multipass || fail "no record help"
"$cli" record --quiet --size 176x144 --fps 25 -y "$dir/verbose.mov" --verbose <"$dir/in.bgra" 2>"$dir/verbose.log" \
  || fail "--verbose after the command refused"
grep -q '^?CompressFrame@@YGHHHPAX@Z enter$' "$dir/verbose.log" || fail "no log lines with --verbose"
refused 2 "needs a value" record --size
refused 2 "takes WIDTHxHEIGHT" record --size 0x10 --fps 25 "$dir/x.mov"
refused 2 "from 1/65536 to 1000" record --size 16x16 --fps 1001 "$dir/x.mov"
refused 2 "from 1/65536 to 1000" record --size 16x16 --fps 0/1 "$dir/x.mov"
refused 2 "unexpected argument 'b.mov'" record --size 16x16 --fps 25 "$dir/a.mov" b.mov
refused 2 "unknown option --colour" record --size 16x16 --fps 25 --colour "$dir/a.mov"
refused 2 "takes no value" record --size 16x16 --fps 25 --quiet=1 "$dir/a.mov"
refused 2 "unknown command" frobnicate

# A file whose length is not a whole number of frames is refused before recording, with
# sizes that fit; --allow-partial records the whole frames.
refused 1 "sizes that fit: .*176x144" record --input "$dir/in.bgra" --size 170x144 --fps 25 "$dir/partial.mov"
[ ! -e "$dir/partial.mov" ] || fail "a refused recording left a file"
head -c $(( 176 * 144 * 4 * 3 + 100 )) "$dir/in.bgra" >"$dir/partial.bgra"
"$cli" record --quiet --allow-partial --input "$dir/partial.bgra" --size 176x144 --fps 25 "$dir/partial.mov" \
  2>"$dir/err.log" || fail "--allow-partial refused"
grep -q "ends inside a frame" "$dir/err.log" || fail "the left-out frame is not mentioned"
[ "$(probe stream=nb_frames "$dir/partial.mov")" = 3 ] || fail "--allow-partial frame count"

# Outputs: what cannot take a movie is refused in words, and nothing is removed.
mkfifo "$dir/fifo"
python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/socket"
mkdir "$dir/folder"
echo keep >"$dir/file"
long=$dir/$(printf 'a%.0s' $(seq 1 250)).mov
refused 1 "no such directory: $dir/no/such" record --size 16x16 --fps 25 "$dir/no/such/x.mov"
refused 1 "not a directory" record --size 16x16 --fps 25 "$dir/file/x.mov"
refused 1 "is a directory" record --size 16x16 --fps 25 "$dir/folder"
refused 1 "is a FIFO" record --size 16x16 --fps 25 -y "$dir/fifo"
refused 1 "is a socket" record --size 16x16 --fps 25 -y "$dir/socket"
refused 1 "is a character device" record --size 16x16 --fps 25 -y /dev/null
refused 1 "path too long" record --size 16x16 --fps 25 "$long"
[ -p "$dir/fifo" ] && [ -S "$dir/socket" ] && [ -c /dev/null ] || fail "a special file was touched"
if [ "$(id -u)" != 0 ]; then
  chmod 555 "$dir/folder"
  refused 1 "no permission to write in $dir/folder" record --size 16x16 --fps 25 "$dir/folder/x.mov"
  chmod 755 "$dir/folder"
fi

# An existing file is kept unless -y is given, also when the recording with -y fails; the
# input is never the output.
cp "$dir/single.mov" "$dir/kept.mov"
refused 1 "already exists (give -y" record --size 176x144 --fps 25 --input "$dir/in.bgra" "$dir/kept.mov"
refused 1 "no frames in the input" record --size 176x144 --fps 25 -y "$dir/kept.mov"
cmp -s "$dir/single.mov" "$dir/kept.mov" || fail "a failed re-recording changed the old movie"
refused 1 "is the input file" record --size 176x144 --fps 25 -y --input "$dir/in.bgra" "$dir/in.bgra"
ln -s in.bgra "$dir/link.bgra"
refused 1 "is the input file" record --size 176x144 --fps 25 -y --input "$dir/link.bgra" "$dir/in.bgra"
got=0; "$cli" record --size 176x144 --fps 25 -y "$dir/in.bgra" <"$dir/in.bgra" 2>"$dir/err.log" || got=$?
[ "$got" = 1 ] && grep -q "is the input file" "$dir/err.log" || fail "standard input as the output accepted"
cmp -s "$dir/in.bgra" <(ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 -f rawvideo -pix_fmt bgra -) \
  || fail "the input was changed"
"$cli" record --quiet --size 176x144 --fps 25 -y --input "$dir/in.bgra" "$dir/kept.mov" || fail "-y refused"
# On a terminal the recorder asks; only "y" replaces.
if script -qec "true" /dev/null >/dev/null 2>&1; then
  cp "$dir/kept.mov" "$dir/asked.mov"
  for answer in n y; do
    (sleep 1; printf '%s\n' "$answer") | script -qec "'$cli' record --quiet --size 176x144 --fps 25 \
      --input '$dir/in.bgra' '$dir/asked.mov'; echo status=\$?" /dev/null | tr -d '\r' >"$dir/ask.log"
    grep -q "already exists. Overwrite? \[y/N\]" "$dir/ask.log" || { cat "$dir/ask.log"; fail "no question on a terminal"; }
    if [ $answer = n ]; then
      grep -q "status=1" "$dir/ask.log" && cmp -s "$dir/kept.mov" "$dir/asked.mov" || fail "answering n replaced the file"
    else
      grep -q "status=0" "$dir/ask.log" || { cat "$dir/ask.log"; fail "answering y did not record"; }
    fi
  done
  # Ctrl-C while asking is a no. The feeder keeps the terminal's input open (an end of input
  # would answer no by itself) until the recorder has asked, however long that takes.
  cp "$dir/kept.mov" "$dir/asked.mov"
  rm -f "$dir/pid" "$dir/feeder"
  (echo "$BASHPID" >"$dir/feeder"; exec sleep 60) | script -qec "sh -c 'echo \$\$ >\"$dir/pid\"; exec \"$cli\" record \
    --quiet --size 176x144 --fps 25 --input \"$dir/in.bgra\" \"$dir/asked.mov\"'; echo status=\$?" /dev/null \
    >"$dir/ask.log" &
  asker=$!
  for _ in $(seq 600); do
    [ -s "$dir/pid" ] && grep -q "Overwrite?" "$dir/ask.log" 2>/dev/null && break
    sleep 0.05
  done
  [ -s "$dir/pid" ] && grep -q "Overwrite?" "$dir/ask.log" || { cat "$dir/ask.log"; fail "no question within 30 s"; }
  kill -INT "$(cat "$dir/pid")"
  for _ in $(seq 600); do grep -q "status=" "$dir/ask.log" 2>/dev/null && break; sleep 0.05; done
  kill "$(cat "$dir/feeder")" 2>/dev/null || true
  wait "$asker" || true
  grep -q "status=130" "$dir/ask.log" && cmp -s "$dir/kept.mov" "$dir/asked.mov" \
    || { cat "$dir/ask.log"; fail "Ctrl-C while asking"; }
fi
ls -a "$dir" | grep -q '\.partial-' && fail "a private file was left beside the outputs"

# Progress without a terminal: whole lines only, never inside a log line.
"$cli" --verbose record --size 176x144 --fps 25 -y --input "$dir/in.bgra" "$dir/p.mov" 2>"$dir/mixed.log"
grep -q '^30 frames, 1.2 s recorded, .* fps, 100%$' "$dir/mixed.log" || fail "no final progress line"
grep -v '^?[A-Za-z@0-9_]* ' "$dir/mixed.log" | grep -qv '^[0-9]* frames, ' && fail "a line is neither log nor progress"
# On a terminal: a live line, cleared before each log line so that every line shows whole.
if script -qec "true" /dev/null >/dev/null 2>&1; then
  script -qec "ffmpeg -v error -re -f lavfi -i testsrc2=size=176x144:rate=25 -t 1.5 -f rawvideo -pix_fmt bgra - \
    | '$cli' --verbose record --size 176x144 --fps 25 -y '$dir/p.mov'" /dev/null >"$dir/tty.log" </dev/null \
    || fail "recording on a terminal failed"
  python3 - "$dir/tty.log" <<'PY' || fail "progress and log lines mixed on a terminal"
import re, sys
text = open(sys.argv[1], 'rb').read().decode('latin-1')
live = re.findall(r'\r\x1b\[K(\d+ frames, [^\r\n]*)', text)
assert live, 'no live progress line'
for line in text.split('\n'):
    shown = re.sub(r'\x1b\[K', '', line.rstrip('\r').split('\r')[-1])
    assert shown == '' or re.match(r'(\?\S+ |quorvel|\d+ frames, )', shown), repr(line)
PY
fi

# A full disk says where and after how many frames; nothing is left.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30,noise=alls=30:allf=t -frames:v 60 -f rawvideo -pix_fmt bgra - \
  >"$dir/noise.bgra"
mkdir "$dir/small"
if mount -t tmpfs -o size=200k tmpfs "$dir/small" 2>/dev/null; then
  refused 1 "no space left on the file system of $dir/small after [0-9]* frames" \
    record --size 320x240 --fps 30 --quality max --input "$dir/noise.bgra" "$dir/small/x.mov"
  leftover=$(ls -A "$dir/small")
  umount "$dir/small"
  [ -z "$leftover" ] || fail "a full disk left $leftover"
else
  got=0
  (ulimit -f 100; "$cli" record --size 320x240 --fps 30 --quality max --input "$dir/noise.bgra" "$dir/small/x.mov") \
    2>"$dir/err.log" || got=$?
  [ "$got" = 1 ] && grep -q "no space left .*file size limit.* after [0-9]* frames" "$dir/err.log" \
    || { cat "$dir/err.log"; fail "a file size limit not reported"; }
fi
echo "cli_test: passed"
