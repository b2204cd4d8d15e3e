#!/usr/bin/env bash
# The recorder stopped from outside, with real signals to a real process: SIGINT, SIGTERM
# and SIGHUP finish a playable movie and exit 128 + the signal; a second signal aborts and
# leaves nothing; a closed output pipe does not stop the recording; multi-pass leaves no
# temporary folders.
set -euo pipefail
cli=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-signal-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
export TMPDIR=$dir/tmp
mkdir "$TMPDIR"
fail() { echo "cli_signal_test: $*" >&2; exit 1; }
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
# Waits until file $1 holds a line matching $2 (at most 30 s).
wait_for() {
  for _ in $(seq 300); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  cat "$1" >&2; fail "no '$2' in $1"
}
# A producer that writes the frames in real time into the FIFO $dir/pipe.
start_producer() {
  mkfifo "$dir/pipe"
  (ffmpeg -v error -re -f rawvideo -pix_fmt bgra -s 320x240 -r 30 -i "$dir/in.bgra" -f rawvideo - 2>/dev/null \
    >"$dir/pipe" || true) &
  producer=$!
}
stop_producer() {
  kill "$producer" 2>/dev/null || true
  wait "$producer" 2>/dev/null || true
  rm -f "$dir/pipe"
}
# Waits until encoded frames reach a recorder's private file beside its output (large
# frames: the file is written through a buffer).
wait_for_frames() {
  for _ in $(seq 3000); do
    [ "$(find "$dir" -maxdepth 1 -name '*.partial-*' -size +1k | wc -l)" -gt 0 ] && return 0
    sleep 0.01
  done
  fail "no frames were encoded"
}
leftovers() { ls -A "$TMPDIR"; ls -a "$dir" | grep '\.partial-' || true; }

# A slow producer (real time) into the recorder; the recorder alone gets the signal once
# it has frames.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 600 -f rawvideo -pix_fmt bgra - >"$dir/in.bgra"
for case in INT:130 TERM:143 HUP:129; do
  sig=${case%:*} want=${case#*:}
  start_producer
  "$cli" record --size 320x240 --fps 30 "$dir/$sig.mov" <"$dir/pipe" 2>"$dir/$sig.log" &
  pid=$!
  sleep 2
  kill -"$sig" "$pid"
  got=0; wait "$pid" || got=$?
  stop_producer
  [ "$got" = "$want" ] || { cat "$dir/$sig.log"; fail "SIG$sig: exit $got, not $want"; }
  grep -q "stopped by SIG$sig: .* holds the [0-9]* frames recorded" "$dir/$sig.log" || { cat "$dir/$sig.log"; fail "SIG$sig not reported"; }
  said=$(sed -n "s/.*holds the \([0-9]*\) frames.*/\1/p" "$dir/$sig.log")
  n=$(frames "$dir/$sig.mov")
  [ "$n" = "$said" ] && [ "$n" -gt 0 ] || fail "SIG$sig: the movie decodes $n frames, the recorder said $said"
done

# A second signal aborts at once: nothing is left, not even the private file, and an
# existing movie stays as it was. The second signal must land while the first is being
# acted on (finishing large frames takes a moment), so a run where finishing won is tried
# again.
cp "$dir/INT.mov" "$dir/abort.mov"
aborted=no
for attempt in 1 2 3 4 5; do
  mkfifo "$dir/pipe"
  (ffmpeg -v error -re -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 20 -f rawvideo -pix_fmt bgra - 2>/dev/null \
    >"$dir/pipe" || true) &
  producer=$!
  "$cli" record --size 1920x1080 --fps 30 --quality max -y "$dir/abort.mov" <"$dir/pipe" 2>"$dir/abort.log" &
  pid=$!
  sleep 1.5
  kill -INT "$pid"
  for _ in $(seq 200); do grep -q "stopping (again to abort" "$dir/abort.log" && break; sleep 0.005; done
  kill -INT "$pid" 2>/dev/null || true
  got=0; wait "$pid" || got=$?
  stop_producer
  [ "$got" = 130 ] || { cat "$dir/abort.log"; fail "abort: exit $got"; }
  if grep -q "again: aborted" "$dir/abort.log"; then
    aborted=yes
    cmp -s "$dir/INT.mov" "$dir/abort.mov" || fail "the abort changed the old movie"
    [ -z "$(leftovers)" ] || fail "an abort left $(leftovers)"
    break
  fi
  cp "$dir/INT.mov" "$dir/abort.mov"
done
[ "$aborted" = yes ] || fail "a second signal never aborted"

# A closed pipe on standard error (log lines into head) does not kill the recording.
set +o pipefail
"$cli" --verbose record --size 320x240 --fps 30 --input "$dir/in.bgra" "$dir/pipe.mov" 2>&1 | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
set -o pipefail
[ "$status" = 0 ] || fail "a closed pipe ended the recording with $status"
[ "$(frames "$dir/pipe.mov")" = 600 ] || fail "a closed pipe cut the movie"

# Multi-pass stopped in the analysis pass leaves nothing, and an existing movie as it was.
cp "$dir/INT.mov" "$dir/old.mov"
start_producer
"$cli" record --size 320x240 --fps 30 --multipass -y "$dir/old.mov" <"$dir/pipe" 2>"$dir/analysis.log" &
pid=$!
sleep 1.5
ls "$TMPDIR"/quorvel-*/quorvel-passes-* >/dev/null 2>&1 || fail "no multi-pass folder while recording"
kill -INT "$pid"
got=0; wait "$pid" || got=$?
stop_producer
[ "$got" = 130 ] || { cat "$dir/analysis.log"; fail "analysis pass: exit $got"; }
grep -q "during the analysis pass: nothing recorded" "$dir/analysis.log" || { cat "$dir/analysis.log"; fail "no word about the analysis pass"; }
cmp -s "$dir/INT.mov" "$dir/old.mov" || fail "the stopped re-recording changed the old movie"
[ -z "$(leftovers)" ] || fail "the analysis pass left $(leftovers)"

# Multi-pass stopped in the encoding pass finishes with the frames encoded so far (large
# frames, so that the encoding pass lasts a few seconds).
ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=30,noise=alls=40:allf=t -frames:v 120 -f rawvideo -pix_fmt bgra - \
  >"$dir/large.bgra"
"$cli" record --size 1280x720 --fps 30 --multipass --quality max --input "$dir/large.bgra" "$dir/encoding.mov" \
  2>"$dir/encoding.log" &
pid=$!
wait_for_frames  # the analysis pass writes no frames: the encoding pass has begun
kill -TERM "$pid"
got=0; wait "$pid" || got=$?
rm "$dir/large.bgra"
[ "$got" = 143 ] || { cat "$dir/encoding.log"; fail "encoding pass: exit $got"; }
n=$(frames "$dir/encoding.mov" || { cat "$dir/encoding.log" >&2; echo 0; })
[ "$n" -gt 0 ] && [ "$n" -lt 120 ] || { cat "$dir/encoding.log"; fail "encoding pass: $n frames"; }
[ -z "$(leftovers)" ] || fail "the encoding pass left $(leftovers)"
echo "cli_signal_test: passed"
