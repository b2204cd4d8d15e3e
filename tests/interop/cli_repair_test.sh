#!/usr/bin/env bash
# quorvel repair on a real recording killed with SIGKILL: the repaired file is one finished
# movie (one 'moov', no fragment) with every frame of the complete fragments, starting at 0,
# that ffprobe and GStreamer decode; a second repair says it is already finished; a copy cut
# at a fragment boundary repairs into OUT and leaves the cut file as it was; files that are
# no interrupted recording are refused with their reason.
set -euo pipefail
cli=$1
movdump=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-repair-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "cli_repair_test: $*" >&2; exit 1; }
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
# Presentation times of the frames, in milliseconds, sorted.
times() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk '{ printf "%d\n", $1 * 1000 + 0.5 }' | sort -n
}
gst_frames() {
  timeout 60 gst-launch-1.0 -v filesrc location="$1" ! qtdemux ! h264parse ! avdec_h264 ! fakesink silent=false 2>&1 |
    grep -c 'last-message = chain' || true
}
top_level() { "$movdump" "$1" | grep -c "^$2 " || true; }
. "$(dirname "$0")/killed_recording.sh"

# A recording killed for real (killed_recording.sh).
killed_recording
cp "$recording" "$dir/killed.mov"

# What ffprobe reads in the interrupted recording: the frames of its complete fragments.
want=$(frames "$dir/killed.mov")
[ "$want" -ge 90 ] || fail "only $want frames in the interrupted recording"
times "$dir/killed.mov" | awk 'NR == 1 { first = $1 } { print $1 - first }' >"$dir/want.times"

"$cli" repair "$recording" >"$dir/repair.log" 2>&1 || { cat "$dir/repair.log" >&2; fail "repair failed"; }
grep -q "repaired .*: $want frames, [0-9.]* seconds recovered" "$dir/repair.log" ||
  { cat "$dir/repair.log" >&2; fail "no recovery message with $want frames"; }
[ "$(frames "$recording")" = "$want" ] || fail "repaired: $(frames "$recording") frames, want $want"
times "$recording" >"$dir/got.times"
[ "$(head -n 1 "$dir/got.times")" = 0 ] || fail "the repaired movie starts at $(head -n 1 "$dir/got.times") ms"
diff "$dir/want.times" "$dir/got.times" >/dev/null || fail "frame times differ from the interrupted recording's"
[ "$(top_level "$recording" moov)" = 1 ] || fail "not exactly one moov"
[ "$(top_level "$recording" moof)" = 0 ] || fail "a fragment is still visible"
[ "$(gst_frames "$recording")" = "$want" ] || fail "GStreamer decodes $(gst_frames "$recording") frames, want $want"
"$cli" repair "$recording" | grep -q "already finished" || fail "a second repair does not say it is finished"

# Cut at the end of the second fragment, repaired into OUT: the frames of two fragments.
cut_at=$("$movdump" "$dir/killed.mov" | awk '$1 == "moof" { n++; if (n == 2) { print $3 + $5; exit } }')
head -c "$cut_at" "$dir/killed.mov" >"$dir/cut.mov"
cp "$dir/cut.mov" "$dir/cut.orig"
want_cut=$(frames "$dir/cut.mov")
"$cli" repair "$dir/cut.mov" "$dir/cut-repaired.mov" >/dev/null || fail "repair of the cut file into OUT failed"
cmp -s "$dir/cut.mov" "$dir/cut.orig" || fail "repair into OUT changed its source"
[ "$(frames "$dir/cut-repaired.mov")" = "$want_cut" ] || fail "cut file: $(frames "$dir/cut-repaired.mov"), want $want_cut"
[ "$want_cut" -lt "$want" ] || fail "the cut file holds every frame"
"$cli" repair "$dir/cut.mov" "$dir/cut-repaired.mov" 2>/dev/null && fail "OUT that exists is replaced"

# Damaged recordings, each a copy of the killed one with a few bytes changed (at the offset
# of the n-th box of a type, plus a displacement): what repair into OUT keeps, what it says
# it left out, that repair in place and flatten refuse it, and that it stays as it was.
poke() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }
nth() { "$movdump" "$dir/killed.mov" | awk -v t="$1" -v n="$2" '$1 == t { k++; if (k == n) { print $3; exit } }'; }
fragments=$(top_level "$dir/killed.mov" moof)
per_fragment=$((want / fragments))
lost_one="1 damaged fragment skipped (about $per_fragment frames lost)"
# name           type n  add  bytes                 frames kept              message
while read -r name type n add bytes kept message; do
  copy="$dir/$name.mov"
  cp "$dir/killed.mov" "$copy"
  poke "$copy" $(($(nth "$type" "$n") + add)) "$bytes"
  cp "$copy" "$dir/$name.orig"
  kept=$((kept))
  if [ "$kept" = 0 ]; then
    "$cli" repair "$copy" "$dir/$name-out.mov" >"$dir/$name.log" 2>&1 && fail "$name: repair succeeded"
    [ -e "$dir/$name-out.mov" ] && fail "$name: OUT written"
  else
    "$cli" repair "$copy" "$dir/$name-out.mov" >"$dir/$name.log" 2>&1 ||
      { cat "$dir/$name.log" >&2; fail "$name: repair failed"; }
    [ "$(frames "$dir/$name-out.mov")" = "$kept" ] || fail "$name: $(frames "$dir/$name-out.mov") frames, want $kept"
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/$name-out.mov")
    awk -v d="$duration" -v w="$want" 'BEGIN { exit !(d > 0 && d <= w / 30 + 0.1) }' || fail "$name: lasts $duration s"
  fi
  grep -q -- "$message" "$dir/$name.log" || { cat "$dir/$name.log" >&2; fail "$name: no '$message'"; }
  if [ "$kept" != "$want" ]; then
    "$cli" repair "$copy" >/dev/null 2>&1 && fail "$name: repaired in place with frames lost"
    "$cli" flatten "$copy" >/dev/null 2>&1 && fail "$name: flattened with frames lost"
  fi
  cmp -s "$copy" "$dir/$name.orig" || fail "$name: the damaged file was changed"
  [ -z "$(find "$dir" -name '.qv-*')" ] || fail "$name: a working file is left"
done <<TABLE
bad-moof-size  moof 2 0  \xff\xff\xff\x00   want-per_fragment  $lost_one
bad-moof-type  moof 2 4  xxxx               want-per_fragment  $lost_one
missing-moof   moof 2 4  free               want-per_fragment  1 fragment missing (skipped by the sequence numbers) (about $per_fragment frames lost)
bad-offsets    tfhd 2 22 \x00\x10           want-per_fragment  $lost_one
long-duration  trun 1 20 \x40               want-per_fragment  $lost_one
jumping-time   tfdt 3 16 \x40               want               1 fragment time that did not follow
bad-mvhd-size  mvhd 1 0  \x00\x00\x00\x07   0                  movie header of .* is damaged
TABLE

# A repair killed with SIGKILL at any moment leaves no working file beside its result, and the
# recording either as it was or repaired whole. The recording is one of 16 MB, kept by a
# recorder that met its file size limit, so that the kills fall inside the repair's work.
mkdir "$dir/kills"
ffmpeg -v error -f lavfi -i testsrc2=size=640x480:rate=30,noise=alls=40:allf=t -frames:v 240 -f rawvideo \
  -pix_fmt bgra - | (cd "$dir/kills" && ulimit -f 16000 && exec "$cli" record --quiet --size 640x480 --fps 30 \
  --quality max --keyframes 30 big.mov) 2>/dev/null && fail "the recorder met no file size limit"
big=$(ls "$dir"/kills/big.partial-*.mov) || fail "no recording kept at the file size limit"
mv "$big" "$dir/kills/big.orig"
for delay in 0.005 0.01 0.02 0.03 0.04 0.05 0.06 0.08; do
  for into in "" "$dir/kills/out.mov"; do
    rm -f "$dir/kills/out.mov"
    cp "$dir/kills/big.orig" "$dir/kills/big.mov"
    "$cli" repair "$dir/kills/big.mov" $into >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 100); do [ -z "$(find "$dir/kills" -name '.qv-*')" ] && break; sleep 0.02; done
    [ -z "$(find "$dir/kills" -name '.qv-*')" ] || fail "a repair killed after $delay s left $(ls -A "$dir/kills")"
    if ! cmp -s "$dir/kills/big.mov" "$dir/kills/big.orig"; then
      [ -z "$into" ] && [ "$(top_level "$dir/kills/big.mov" moof)" = 0 ] ||
        fail "a repair killed after $delay s changed the recording"
    fi
  done
done

# A FIFO is refused at once (never waited on), and so is a recording still being written
# (its writer's lock, held here for the test).
mkfifo "$dir/fifo.mov"
for command in repair flatten; do
  { timeout 20 "$cli" "$command" "$dir/fifo.mov" 2>&1 || true; } | grep -q "not a regular file" ||
    fail "$command of a FIFO"
done
python3 - "$cli" "$dir/cut.orig" <<'PY' || fail "a locked recording is not refused"
import fcntl, os, struct, subprocess, sys
fd = os.open(sys.argv[2], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
for command in ("repair", "flatten"):
    r = subprocess.run([sys.argv[1], command, sys.argv[2]], capture_output=True, text=True, timeout=20)
    if r.returncode == 0 or "still running" not in r.stderr:
        sys.exit(1)
PY

# Refusals: not a movie, a recording cut before its first fragment, a missing file.
echo "no movie" >"$dir/text.mov"
{ "$cli" repair "$dir/text.mov" 2>&1 || true; } | grep -q "not an interrupted recording" || fail "a text file is not refused"
head -c 900 "$dir/killed.mov" >"$dir/early.mov"
{ "$cli" repair "$dir/early.mov" 2>&1 || true; } | grep -q "nothing to recover" || fail "a file with no fragment is not refused"
"$cli" repair "$dir/missing.mov" 2>/dev/null && fail "a missing file is not refused"
echo "cli_repair_test: $want frames recovered"
