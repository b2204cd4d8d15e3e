#!/usr/bin/env bash
# The recorder's inputs and outputs at their edges: sound files looked at before the first
# frame, a sound file that fails at the end, paths through links and "..", paths near the
# library's 255 bytes, a file system without room for the movie's file, and a full disk.
set -euo pipefail
cli=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-paths-test.XXXXXX")
mounted=()
cleanup() {
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "cli_paths_test: $*" >&2; exit 1; }
frames() { probe=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 "$1") && echo "$probe"; }
# Runs a command (the record function below) expecting status $1 and a message matching $2.
refused() {
  local status=$1 pattern=$2
  shift 2
  local got=0
  "$@" </dev/null >"$dir/out.log" 2>"$dir/err.log" || got=$?
  [ "$got" = "$status" ] || { cat "$dir/err.log" >&2; fail "'$*' exited $got, not $status"; }
  grep -q -- "$pattern" "$dir/err.log" || { cat "$dir/err.log" >&2; fail "'$*' did not say '$pattern'"; }
}
mountable() { mkdir -p "$1" && mount -t tmpfs -o "$2" tmpfs "$1" 2>/dev/null && mounted+=("$1"); }

cd "$dir"
ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 -f rawvideo -pix_fmt bgra - >in.bgra
record() { "$cli" record --quiet --size 176x144 --fps 25 --input "$dir/in.bgra" "$@"; }

# Sound files that cannot give a sound track are refused before the first frame, with the
# reason; nothing is written.
ffmpeg -v error -f lavfi -i sine=duration=3 -c:a aac -movflags frag_keyframe+empty_moov frag.m4a
python3 - <<'PY'
import struct
data = open('frag.m4a', 'rb').read()
at = 0
while data[at + 4:at + 8] != b'moof':
    at += struct.unpack('>I', data[at:at + 4])[0]
open('cut.m4a', 'wb').write(data[:at])  # the header whole, every fragment missing
PY
echo "not sound" >text.mp3
ffmpeg -v error -f lavfi -i testsrc2=size=32x32 -frames:v 1 picture.png
ffmpeg -v error -f lavfi -i testsrc2=size=32x32:rate=25 -f lavfi -i sine=duration=1 -t 1 -c:v mpeg4 -c:a aac both.mov
mkdir folder
mkfifo fifo
while read -r file reason; do
  refused 1 "--audio $file: .*$reason" record --audio "$file" out.mov
  [ ! -e out.mov ] && ! ls | grep -q partial || fail "a refused --audio $file left a file"
done <<'CASES'
none.mp3 no such file
text.mp3 has no sound
picture.png has no sound
folder is a directory
fifo is a FIFO
cut.m4a its sound stream holds no data
both.mov has 2 streams
CASES
record --audio frag.m4a sound.mov 2>err.log || { cat err.log; fail "a fragmented m4a refused"; }
[ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_type -of csv=p=0 sound.mov)" = audio ] \
  || fail "no sound track from frag.m4a"

# A sound longer than the video: the movie's real length is said; --shortest cuts the sound
# at the video's end (on a packet's edge), for MP3, AAC and PCM alike; its copy is removed.
length() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
ffmpeg -v error -f lavfi -i sine=duration=5 -c:a libmp3lame long.mp3
ffmpeg -v error -f lavfi -i sine=duration=5 -c:a aac long.m4a
ffmpeg -v error -f lavfi -i sine=duration=5 long.wav
mkdir tmp
for file in long.mp3 long.m4a long.wav; do
  TMPDIR=$dir/tmp record -y --audio $file whole.mov 2>err.log || { cat err.log; fail "--audio $file failed"; }
  grep -q "whole.mov: it lasts 5.0[0-9]* s, its sound .* longer than its 1.200 s of video" err.log \
    || { cat err.log; fail "--audio $file: the movie's length not said"; }
  TMPDIR=$dir/tmp record -y --shortest --audio $file cut.mov 2>err.log || { cat err.log; fail "--shortest $file failed"; }
  python3 -c "import sys; sys.exit(not 1.15 <= float(sys.argv[1]) <= 1.25)" "$(length cut.mov)" \
    || fail "--shortest $file: the movie lasts $(length cut.mov) s"
  [ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_type -of csv=p=0 cut.mov)" = audio ] \
    || fail "--shortest $file: no sound"
done
[ -z "$(ls -A tmp)" ] || fail "--shortest left $(ls -A tmp)"

# A multi-pass recording killed outright leaves its statistics in a private folder under
# TMPDIR; the next run removes it (unlocked, untouched for a minute), and nothing else.
mkdir -p tmp/quorvel-decoy1
echo mine >tmp/quorvel-decoy1/keep.txt
ffmpeg -v error -re -f lavfi -i testsrc2=size=176x144:rate=25 -t 20 -f rawvideo -pix_fmt bgra - 2>/dev/null \
  | TMPDIR=$dir/tmp "$cli" record --quiet --multipass --size 176x144 --fps 25 killed.mov 2>/dev/null &
killed=$!
for _ in $(seq 100); do ls tmp/quorvel-*/quorvel-passes-*/stats* >/dev/null 2>&1 && break; sleep 0.05; done
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
stale=$(ls -d tmp/quorvel-*/quorvel-passes-* 2>/dev/null | head -1)
[ -n "$stale" ] || fail "the killed multi-pass recording left no statistics to test with"
touch -d '2 minutes ago' tmp/quorvel-*
TMPDIR=$dir/tmp record -y --multipass again.mov || fail "a multi-pass recording after a killed one failed"
[ ! -e "$stale" ] && [ "$(ls -A tmp)" = quorvel-decoy1 ] && [ -e tmp/quorvel-decoy1/keep.txt ] \
  || fail "stale multi-pass files: $(ls -R tmp)"
rm -rf tmp/quorvel-decoy1 killed.partial-*

# At 1/65536 fps the library's times (2^31 - 1 thousandths of a second) end in the 33rd
# frame: the 33 are kept, the rest said to be left out, and the status says the movie is short.
head -c $((16 * 16 * 4 * 36)) /dev/urandom >slow.bgra
got=0
"$cli" record --quiet --size 16x16 --fps 1/65536 --input slow.bgra slow.mov 2>err.log || got=$?
[ "$got" = 1 ] && grep -q "ends after 33 frames, which are kept" err.log || { cat err.log; fail "1/65536 fps: status $got"; }
[ "$(frames slow.mov)" = 33 ] || fail "1/65536 fps: $(frames slow.mov) frames kept"

# A sound file that fails when it is added at the end (here removed during the recording):
# the movie keeps its video, and the command says so and fails.
cp frag.m4a going.m4a
got=0
{ head -c $((176 * 144 * 4 * 10)) in.bgra; sleep 1; rm going.m4a; tail -c +$((176 * 144 * 4 * 10 + 1)) in.bgra; } \
  | "$cli" record --quiet --size 176x144 --fps 25 --audio going.m4a video.mov 2>err.log || got=$?
[ "$got" = 1 ] && grep -q "could not be added: .*video.mov holds the video alone" err.log \
  || { cat err.log; fail "a sound file failing at the end: status $got"; }
[ "$(frames video.mov)" = 30 ] || fail "the video of a failed sound file was not kept"

# A path through a symbolic link and "..": the file checked is the file written, the one the
# library resolves (the link's name folded away: victim.mov here, not beside the target).
mkdir -p target/inner
ln -s target/inner link
echo victim >victim.mov
refused 1 "already exists" record link/../victim.mov
[ "$(cat victim.mov)" = victim ] && [ -z "$(ls -A target/inner)" ] && [ ! -e target/victim.mov ] \
  || fail "link/../victim.mov without -y touched a file"
record -y link/../victim.mov || fail "link/../victim.mov -y failed"
[ "$(frames victim.mov)" = 30 ] || fail "link/../victim.mov: the movie is not where it was checked"
[ ! -e target/victim.mov ] && ! ls -a . target | grep -q partial || fail "link/..: a stray file was left"

# Full paths of 241 to 255 bytes: an existing file is replaced only with -y; the movie still
# goes into a file of its own first (a shorter name in the folder), and where even that
# would not fit nothing is recorded and the old file stays.
pad=$(( 250 - ${#dir} - 1 ))
long=$dir/$(printf 'b%.0s' $(seq 1 $(( pad - 4 )))).mov
[ ${#long} = 250 ] || fail "test path has ${#long} bytes"
echo old >"$long"
refused 1 "already exists" record "$long"
[ "$(cat "$long")" = old ] || fail "a 250-byte path was replaced without -y"
record -y "$long" || fail "a 250-byte path with -y failed"
[ "$(frames "$long")" = 30 ] && ! ls -a | grep -q partial || fail "a 250-byte path: no movie or a file left"
deep=$dir/$(printf 'c%.0s' $(seq 1 $(( 240 - ${#dir} - 1 ))))
mkdir "$deep"
echo old >"$deep/a.mov"
refused 1 "path too long: the movie is written beside" record -y "$deep/a.mov"
[ "$(cat "$deep/a.mov")" = old ] && [ "$(ls -A "$deep")" = a.mov ] || fail "a deep path lost its old file"

# No free inode for the movie's file: refused before recording, the old file as it was.
if mountable "$dir/inodes" nr_inodes=3; then
  echo old >inodes/a.mov
  for n in 1 2 3 4; do { : >"inodes/fill$n"; } 2>/dev/null || true; done
  refused 1 "cannot create the movie's file in $dir/inodes: .*a.mov is as it was" record -y inodes/a.mov
  [ "$(cat inodes/a.mov)" = old ] || fail "no free inode: the old file was lost"
fi

# convert protects its destination as record does, and says which path is wrong and why;
# ffmpeg's libraries write nothing of their own (a damaged MP3 among the sources).
ffmpeg -v error -f lavfi -i sine=duration=10 -c:a libmp3lame tone.mp3
python3 -c "
import os
data = bytearray(open('tone.mp3', 'rb').read())
data[len(data) // 2:len(data) // 2 + 3000] = os.urandom(3000)
open('damaged.mp3', 'wb').write(data)"
convert() { DISPLAY= WAYLAND_DISPLAY= "$cli" convert "$@"; }
echo old >kept.mov
while IFS='|' read -r status pattern args; do
  # shellcheck disable=SC2086
  refused "$status" "$pattern" convert $args
  [ "$(cat kept.mov)" = old ] && ! ls | grep -q partial || fail "convert $args touched a file"
done <<'CASES'
1|kept.mov (.*) already exists (give -y|tone.mp3 kept.mov
1|sound.mov (.*) is the input file|-y sound.mov link/../sound.mov
1|no such directory: .*/no/such|tone.mp3 no/such/c.mov
1|folder (.*) is a directory|tone.mp3 folder
1|^quorvel convert: none.mp3: no such file|none.mp3 kept.mov
1|^quorvel convert: text.mp3: has no sound|text.mp3 c.mov
1|^quorvel convert: fifo: is a FIFO|-y fifo kept.mov
2|no DEST given|tone.mp3
CASES
convert -y --quiet tone.mp3 kept.mov 2>err.log || { cat err.log; fail "convert -y failed"; }
[ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_tag_string -of csv=p=0 kept.mov)" = mp4a ] \
  || fail "convert -y did not replace the destination with the converted sound"
convert damaged.mp3 damaged.mov 2>err.log || { cat err.log; fail "a damaged MP3 was not converted"; }
[ ! -s err.log ] || { cat err.log; fail "convert wrote lines of its own libraries"; }
rm -f kept.mov damaged.mov

# A full disk keeps the complete fragments under the partial name, and says how to repair them.
if mountable "$dir/full" size=4m; then
  ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30,noise=alls=30:allf=t -frames:v 300 -f rawvideo \
    -pix_fmt bgra - >noise.bgra
  refused 1 "quorvel repair $dir/full/x.partial-.*\.mov full/x.mov" \
    record --size 320x240 --fps 30 --quality max --input "$dir/noise.bgra" full/x.mov
  grep -q "no space left on the file system of $dir/full after [0-9]* frames" err.log || fail "no full-disk message"
  partial=$(ls full/x.partial-*.mov)
  "$cli" repair "$partial" repaired.mov >err.log 2>&1 || { cat err.log; fail "the kept fragments do not repair"; }
  [ "$(frames repaired.mov)" -gt 0 ] || fail "the repaired movie has no frames"
  # With -y over an existing movie: that movie stays, and the repair is made in place.
  rm "$partial"
  echo old >full/x.mov
  refused 1 "quorvel repair $dir/full/x.partial-[^ ]*\.mov$" \
    record -y --size 320x240 --fps 30 --quality max --input "$dir/noise.bgra" full/x.mov
  [ "$(cat full/x.mov)" = old ] || fail "a full disk replaced the old movie"
fi
cd /
echo "cli_paths_test: passed"
