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

# Refusals: not a movie, a recording cut before its first fragment, a missing file.
echo "no movie" >"$dir/text.mov"
{ "$cli" repair "$dir/text.mov" 2>&1 || true; } | grep -q "not an interrupted recording" || fail "a text file is not refused"
head -c 900 "$dir/killed.mov" >"$dir/early.mov"
{ "$cli" repair "$dir/early.mov" 2>&1 || true; } | grep -q "nothing to recover" || fail "a file with no fragment is not refused"
"$cli" repair "$dir/missing.mov" 2>/dev/null && fail "a missing file is not refused"
echo "cli_repair_test: $want frames recovered"
