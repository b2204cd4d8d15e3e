#!/usr/bin/env bash
# quorvel.exe under Wine: the commands of a table (the demo, record from a file and from a
# pipe, multi-pass, --audio, convert, flatten, an existing output refused without -y and
# replaced with it, bad input refused with its reason, capture refused), then a recording fed
# in real time that repair refuses while it runs, killed outright and repaired into OUT and in
# place, and Ctrl-C (a SIGINT to the Wine process, which Wine delivers as CTRL_C_EVENT) once
# and twice. The Linux ffprobe and ffmpeg read every movie: frames, tracks, durations.
#   tests/win32/cli_test.sh BIN_DIR
set -euo pipefail
bin=$1
# Wine takes the Linux names as UTF-8.
export LC_ALL=C.UTF-8
support=$(cd "$(dirname "$0")/../support" && pwd)
. "$support/peers.sh"
command -v wine >/dev/null || peer_missing cli_test "wine is not installed"
command -v ffmpeg >/dev/null || peer_missing cli_test "ffmpeg is not installed"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-win32-cli.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "cli_test: $*" >&2; exit 1; }
quorvel() { wine "$bin/quorvel.exe" "$@"; }
probe() { ffprobe -v error -select_streams "$1" -show_entries "$2" -of default=nw=1:nk=1 "$3"; }
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
cd "$dir"
# What the runs keep in %TEMP% (private folders, frames kept for later passes, the dialogs'
# report) is gone when they end: the folder is the prefix's, shared with the other tests.
temp=$(winepath -u "$(wine cmd /c echo %TEMP% </dev/null | tr -d '\r')")
kept_in_temp() {
  find "$temp" -maxdepth 1 -regextype posix-extended \
    -regex '.*/quorvel-([A-Za-z0-9]{6}|frames-.*|report-.*)' | sort
}
temp_before=$(kept_in_temp)
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30:duration=2 -f rawvideo -pix_fmt bgra frames.bgra
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=3 -ac 2 -ar 44100 -c:a libmp3lame -b:a 128k sound.mp3
printf 'not a movie' >text.mov
printf '# kept\n--quality high --keyframes 30\n' >kept.txt
cp text.mov kept.mov
# Names beyond ASCII, which reach the program in the ANSI code page.
mkdir dossier-é
cp sound.mp3 dossier-é/son-é.mp3

# name      status  stdin   what it says on standard output or error (grep -E; - for nothing)
#   command line after quorvel.exe
cases=$(
  cat <<'EOF'
demo        0  -       -
  demo demo.mov
file        0  -       -
  record --input frames.bgra --size 320x240 --fps 30 file.mov
pipe        0  pipe    -
  record --size 320x240 --fps 30000/1001 pipe.mov
multipass   0  pipe    pass 2/2
  record --size 320x240 --fps 30 --multipass --bitrate 400 multipass.mov
audio       0  -       its sound 1.000 s longer
  record --input frames.bgra --size 320x240 --fps 30 --audio sound.mp3 audio.mov
ansi        0  -       its sound 1.000 s longer
  record --input frames.bgra --size 320x240 --fps 30 --audio dossier-é/son-é.mp3 dossier-é/film-é.mov
convert     0  -       kept in sound.txt
  convert --save sound.txt sound.mp3 convert.mov
kept-sound  0  -       -
  convert --sound-settings sound.txt sound.mp3 kept-sound.mov
kept        0  -       -
  record --input frames.bgra --size 320x240 --fps 30 --settings-file kept.txt kept-settings.mov
flatten     0  -       -
  flatten flatten.mov
exists      1  -       kept.mov .*already exists \(give -y
  record --input frames.bgra --size 320x240 --fps 30 kept.mov
overwrite   0  -       -
  record --input frames.bgra --size 320x240 --fps 30 -y overwrite.mov
partial     1  -       not a whole number of 320x241 frames
  record --input frames.bgra --size 320x241 --fps 30 partial.mov
no-input    1  -       cannot open missing.bgra: No such file
  record --input missing.bgra --size 320x240 --fps 30 no-input.mov
no-sound    1  -       --audio frames.bgra: has no sound
  record --input frames.bgra --size 320x240 --fps 30 --audio frames.bgra no-sound.mov
no-folder   1  -       no such directory: .*/missing
  record --input frames.bgra --size 320x240 --fps 30 missing/no-folder.mov
same-file   1  -       is the input file
  record --input frames.bgra --size 320x240 --fps 30 -y frames.bgra
not-movie   1  -       text.mov is not an interrupted recording
  repair text.mov
capture     2  -       capture: not available on Windows
  capture capture.mov
settings    1  -       no settings chosen
  settings
version     0  -       ^quorvel [0-9]
  --version
help        0  -       quorvel repair FILE
  help
EOF
)
while read -r name status input says; do
  read -r line
  read -ra args <<<"$line"
  [ "$name" = flatten ] && cp file.mov flatten.mov
  [ "$name" = overwrite ] && cp text.mov overwrite.mov
  got=0
  if [ "$input" = pipe ]; then
    (cat frames.bgra | QUORVEL_SOUND_SETTINGS=format=aac,bitrate=96k quorvel "${args[@]}") >"$name.log" 2>&1 || got=$?
  else
    QUORVEL_SOUND_SETTINGS=format=aac,bitrate=96k quorvel "${args[@]}" >"$name.log" 2>&1 </dev/null || got=$?
  fi
  [ "$got" = "$status" ] || { cat "$name.log" >&2; fail "$name: exit status $got, want $status"; }
  if [ "$says" != - ]; then
    grep -Eq -- "$says" "$name.log" || { cat "$name.log" >&2; fail "$name: does not say '$says'"; }
  fi
  if [ "$status" != 0 ] && [ "$name" != same-file ] && [ "$name" != exists ] && [ "$name" != not-movie ]; then
    [ ! -e "$name.mov" ] || fail "$name: a movie was made"
  fi
  leftovers=$(find . -maxdepth 1 \( -name '*.partial-*' -o -name '.qv-*' \) -print)
  [ -z "$leftovers" ] || fail "$name: left $leftovers"
done <<<"$cases"
cmp -s text.mov kept.mov || fail "exists: the existing file was changed"
[ "$(stat -c %s frames.bgra)" = $((320 * 240 * 4 * 60)) ] || fail "same-file: the input was changed"

# What the movies hold: video frames, the sound track's coding (- none), the duration.
# movie      frames  sound      duration (s)
while read -r movie want sound duration; do
  m=$movie.mov
  [ "$(probe v:0 stream=codec_name "$m")" = h264 ] || fail "$movie: not H.264"
  [ "$(frames "$m")" = "$want" ] || fail "$movie: $(frames "$m") frames, want $want"
  got=$(probe a stream=codec_name "$m")
  [ "${got:--}" = "$sound" ] || fail "$movie: sound '${got}', want $sound"
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$m")
  awk -v l="$length" -v d="$duration" 'BEGIN { exit !(l > d - 0.05 && l < d + 0.05) }' ||
    fail "$movie: lasts $length s, want $duration"
  errors=$(ffmpeg -nostdin -v error -i "$m" -f null - 2>&1) || fail "$movie: ffmpeg cannot decode it"
  [ -z "$errors" ] || fail "$movie: ffmpeg decodes it with errors: $errors"
done <<'EOF'
demo        150  pcm_s16le  5
file        60   -          2
pipe        60   -          2.002
multipass   60   -          2
audio       60   mp3        3
flatten     60   -          2
overwrite   60   -          2
kept-settings 60 -          2
EOF
grep -qx 'QUORVEL_SOUND_SETTINGS=format=aac,bitrate=96k.\?' sound.txt || fail "convert: sound.txt holds $(cat sound.txt)"
[ "$(probe a:0 stream=codec_name dossier-é/film-é.mov)" = mp3 ] || fail "ansi: no MP3 sound track"
[ "$(frames dossier-é/film-é.mov)" = 60 ] || fail "ansi: $(frames dossier-é/film-é.mov) frames, want 60"
[ "$(probe a:0 stream=codec_name convert.mov)" = aac ] || fail "convert: no AAC sound track"
[ "$(probe a:0 stream=codec_name kept-sound.mov)" = aac ] || fail "kept-sound: no AAC sound track"
errors=$(ffmpeg -nostdin -v error -i convert.mov -f null - 2>&1) || fail "convert: ffmpeg cannot decode it"
[ -z "$errors" ] || fail "convert: ffmpeg decodes it with errors: $errors"
[ "$(head -c 28 flatten.mov | tail -c 4)" = moov ] || fail "flatten: the movie header is not first"

# A recording fed in real time through a pipe, as a recorder's would be: frames() of the
# partial file is how far it has come.
ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 900 -f rawvideo -pix_fmt bgra realtime.bgra
live() {
  local out=$1
  shift
  # wine itself is the pipe's last command, so that $! is the Windows program's process.
  (ffmpeg -v error -re -f rawvideo -pix_fmt bgra -s 160x120 -r 30 -i realtime.bgra -f rawvideo - 2>/dev/null || true) |
    wine "$bin/quorvel.exe" record --size 160x120 --fps 30 --keyframes 30 "$@" "$out" >"$out.log" 2>&1 &
  pid=$!
  pids+=("$pid")
}
# Waits until the partial file of out holds at least n frames.
reach() {
  local out=$1 n=$2
  partial=
  for _ in $(seq 400); do
    partial=$(find . -maxdepth 1 -name "${out%.mov}.partial-*" | head -n 1)
    if [ -n "$partial" ] && [ "$(frames "$partial" 2>/dev/null || echo 0)" -ge "$n" ] 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "$out: no partial file with $n frames"
}

live killed.mov --quiet
reach killed.mov 90
got=0
quorvel repair "$partial" >busy.log 2>&1 || got=$?
[ "$got" = 1 ] && grep -q 'being written by a recording that is still running' busy.log ||
  { cat busy.log >&2; fail "repair of a running recording: status $got"; }
kill -KILL "$pid"
wait "$pid" 2>/dev/null && fail "the recorder ended before it was killed"
[ ! -e killed.mov ] || fail "killed: a finished movie after the kill"
want=$(frames "$partial")
[ "$want" -ge 90 ] || fail "killed: $want frames kept"
quorvel repair "$partial" repaired.mov >repair.log 2>&1 || { cat repair.log >&2; fail "repair into OUT failed"; }
grep -q "repaired repaired.mov: $want frames" repair.log || { cat repair.log >&2; fail "repair: no message of $want frames"; }
[ "$(frames repaired.mov)" = "$want" ] || fail "repaired: $(frames repaired.mov) frames, want $want"
got=0
quorvel repair "$partial" repaired.mov >again.log 2>&1 || got=$?
[ "$got" = 1 ] || fail "repair into an OUT that exists: status $got"
quorvel repair "$partial" >in-place.log 2>&1 || { cat in-place.log >&2; fail "repair in place failed"; }
[ "$(frames "$partial")" = "$want" ] || fail "repaired in place: $(frames "$partial") frames, want $want"
[ "$(head -c 28 "$partial" | tail -c 4)" = moov ] || fail "repaired in place: not a finished, flattened movie"
quorvel repair "$partial" 2>&1 | grep -q 'already finished' || fail "a second repair does not say it is finished"
rm -f "$partial"
[ -z "$(find . -maxdepth 1 -name '.qv-*')" ] || fail "repair left $(find . -maxdepth 1 -name '.qv-*')"

# Ctrl-C: the movie finished with the frames so far, 130; twice: nothing left, 130.
live stopped.mov
reach stopped.mov 30
kill -INT "$pid"
got=0
wait "$pid" || got=$?
[ "$got" = 130 ] || { cat stopped.mov.log >&2; fail "Ctrl-C: status $got, want 130"; }
grep -q 'stopped by Ctrl-C: stopped.mov holds the' stopped.mov.log || { cat stopped.mov.log >&2; fail "Ctrl-C: no message"; }
[ "$(frames stopped.mov)" -ge 30 ] || fail "Ctrl-C: $(frames stopped.mov) frames kept"
[ -z "$(find . -maxdepth 1 -name 'stopped.partial-*')" ] || fail "Ctrl-C: the partial file was left"
errors=$(ffmpeg -nostdin -v error -i stopped.mov -f null - 2>&1) || fail "Ctrl-C: ffmpeg cannot decode the movie"
[ -z "$errors" ] || fail "Ctrl-C: ffmpeg decodes the movie with errors: $errors"

# The second comes while a long sound is being added after the first, so that the movie is
# not finished before it.
ffmpeg -v error -f lavfi -i anoisesrc=d=300:r=48000 -ac 2 -c:a pcm_s16le long.wav
live aborted.mov --audio long.wav
reach aborted.mov 30
kill -INT "$pid"
for _ in $(seq 200); do
  grep -q 'stopping (again to abort at once)' aborted.mov.log && break
  sleep 0.02
done
sleep 0.2
kill -INT "$pid" 2>/dev/null || true
got=0
wait "$pid" || got=$?
[ "$got" = 130 ] || { cat aborted.mov.log >&2; fail "Ctrl-C twice: status $got, want 130"; }
grep -q 'Ctrl-C again: aborted, nothing written' aborted.mov.log || { cat aborted.mov.log >&2; fail "Ctrl-C twice: no message"; }
[ -z "$(find . -maxdepth 1 -name 'aborted.*mov')" ] || fail "Ctrl-C twice: left $(find . -maxdepth 1 -name 'aborted.*mov')"
[ "$(kept_in_temp)" = "$temp_before" ] || fail "left in %TEMP%: $(kept_in_temp)"
echo "cli_test: quorvel.exe recorded, converted, flattened, repaired and stopped under Wine"
