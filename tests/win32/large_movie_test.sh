#!/usr/bin/env bash
# A movie past 4 GiB under Wine: large_movie.exe writes it through the movie layer's Win32
# file calls and checks it with our reader ('co64', every sample's place and bytes); the
# Linux ffprobe then finds every packet at the same size and place, past 4 GiB too.
#   tests/win32/large_movie_test.sh BIN_DIR
# Needs about 4.3 GB of free space in TMPDIR (checked first) for the seconds it runs.
set -euo pipefail
bin=$1
support=$(cd "$(dirname "$0")/../support" && pwd)
. "$support/peers.sh"
command -v wine >/dev/null || peer_missing large_movie_test "wine is not installed"
command -v ffprobe >/dev/null || peer_missing large_movie_test "ffprobe is not installed"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-win32-large.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "large_movie_test: $*" >&2; exit 1; }
free_kb=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((5 * 1024 * 1024)) ]; then
  echo "large_movie_test: skipped: less than 5 GB free in $dir" >&2
  exit 77
fi
(cd "$dir" && wine "$bin/large_movie.exe" large.mov) >"$dir/ours.csv" 2>"$dir/large.log" ||
  { cat "$dir/large.log" >&2; fail "large_movie.exe failed"; }
tr -d '\r' <"$dir/ours.csv" >"$dir/ours"
# The samples are not real pictures: ffprobe's decoder, which looks at the first ones, would
# complain of them, so only its fatal errors are shown.
ffprobe -v fatal -select_streams v:0 -show_entries packet=size,pos -of csv=p=0 "$dir/large.mov" >"$dir/ffprobe" ||
  fail "ffprobe cannot read the movie"
[ "$(ffprobe -v fatal -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$dir/large.mov")" = 68 ] ||
  fail "ffprobe does not find 68 frames"
diff "$dir/ours" "$dir/ffprobe" >&2 || fail "ffprobe finds the packets elsewhere than our reader"
size=$(stat -c %s "$dir/large.mov")
[ "$size" -gt 4294967296 ] || fail "the movie is only $size bytes"
echo "large_movie_test: a movie of $size bytes written under Wine; our reader and ffprobe agree on its 68 samples"
