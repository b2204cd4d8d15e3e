#!/usr/bin/env bash
# The frames `quorvel record` reads: top-down rows (from a file and from a pipe) and
# bottom-up rows give the same picture, the right way up; an input file that becomes shorter
# while it is recorded ends the movie at its new end (never a signal).
set -euo pipefail
cli=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-input-test.XXXXXX")
pid=
trap '[ -n "$pid" ] && kill -CONT "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "cli_input_test: $*" >&2; exit 1; }
frames() { ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
# PSNR (average, dB) of a movie's pictures against top-down BGRA frames.
psnr() {
  ffmpeg -hide_banner -i "$1" -f rawvideo -pix_fmt bgra -s 320x240 -r 25 -i "$2" \
    -lavfi "[0:v]format=bgra,settb=1/25,setpts=N[a];[1:v]settb=1/25,setpts=N[b];[a][b]psnr" -f null - 2>&1 \
    | sed -n 's/.*PSNR r:.* average:\([0-9.inf]*\).*/\1/p'
}

ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 20 -f rawvideo -pix_fmt bgra "$dir/down.bgra"
ffmpeg -v error -f rawvideo -pix_fmt bgra -s 320x240 -i "$dir/down.bgra" -vf vflip -f rawvideo -pix_fmt bgra "$dir/up.bgra"
"$cli" record -y --quiet --quality high --input "$dir/down.bgra" --size 320x240 --fps 25 "$dir/file.mov"
"$cli" record -y --quiet --quality high --size 320x240 --fps 25 "$dir/pipe.mov" < <(cat "$dir/down.bgra")
"$cli" record -y --quiet --quality high --bottom-up --input "$dir/up.bgra" --size 320x240 --fps 25 "$dir/up.mov"
"$cli" record -y --quiet --quality high --multipass --size 320x240 --fps 25 "$dir/passes.mov" < <(cat "$dir/down.bgra")
for movie in file pipe up passes; do
  db=$(psnr "$dir/$movie.mov" "$dir/down.bgra")
  awk -v db="$db" 'BEGIN { exit !(db == "inf" || db + 0 > 35) }' || fail "$movie.mov: PSNR $db dB against the input"
done

# Shrinking: the recorder is stopped in the middle, its input cut to 10 frames, and let go on.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 300 -f rawvideo -pix_fmt bgra "$dir/long.bgra"
run=(taskset -c 0 "$cli")
command -v taskset >/dev/null || run=("$cli")
"${run[@]}" record -y --quiet --quality max --input "$dir/long.bgra" --size 320x240 --fps 25 "$dir/cut.mov" \
  2>"$dir/cut.log" &
pid=$!
for _ in $(seq 500); do
  compgen -G "$dir/cut*partial*" >/dev/null && break
  sleep 0.01
done
kill -STOP "$pid" 2>/dev/null || true
truncate -s $((320 * 240 * 4 * 10)) "$dir/long.bgra"
kill -CONT "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
pid=
[ "$status" -lt 128 ] || { cat "$dir/cut.log" >&2; fail "the recorder died of signal $((status - 128))"; }
if [ "$status" = 0 ]; then
  n=$(frames "$dir/cut.mov")
  [ "$n" -ge 10 ] && [ "$n" -le 300 ] || fail "the cut recording has $n frames"
else
  grep -q . "$dir/cut.log" || fail "the cut recording failed without a word"
fi
echo "cli_input_test: passed"
