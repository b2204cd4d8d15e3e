#!/usr/bin/env bash
# Long and large recordings through the C interface, read back by ffprobe frame by frame.
# Not part of ctest or CI: the large one writes over 4 GiB and takes minutes.
#   bench/soak/soak.sh [--build-dir DIR] [--skip-large] [--cores N]
#   long:  16x16, a frame every 5 s of display time for 13 h of millisecond times
#          (46,805,000 ms at the last frame); frame count and last time checked.
#   large: 1920x1080 noise at 30 frames a second until the movie passes 4.5 GB; the file
#          must have a 64-bit 'mdat' size and 'co64' chunk offsets, and every frame decode.
#   range: the end of the int display times: a recording that spans exactly INT_MAX ms,
#          one that spans past it, and a host clock that wraps to negative.
# Work files go to a private directory under $TMPDIR (default /tmp), removed at the end;
# the large part is skipped when that file system has less than 10 GB free.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$here/build
large=1
cores=4
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift ;;
    --skip-large) large=0 ;;
    --cores) cores=$2; shift ;;
    *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
recorder=$build/bench/soak/soak_recorder
[ -x "$recorder" ] || { echo "soak.sh: build $recorder first (scripts/build.sh)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-soak-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The encoder's threads stay on a few cores: the machine is shared.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "0-$((cores - 1))")
int_max=2147483647

# Decoded frames of the first video track: count, first and last time in seconds.
frames() {
  ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 "$1" \
    | awk 'NR == 1 { first = $1 } { n++; last = $1 } END { printf "%d %s %s\n", n, first, last }'
}

# The top-level atoms, and the chunk offset tables in the movie atom.
layout() {
  python3 - "$1" <<'PY'
import struct, sys
path = sys.argv[1]
f = open(path, 'rb')
size = f.seek(0, 2)
def atoms(start, end):
    pos = start
    while pos + 8 <= end:
        f.seek(pos)
        n, kind = struct.unpack('>I4s', f.read(8))
        header = 8
        if n == 1:
            n = struct.unpack('>Q', f.read(8))[0]
            header = 16
        elif n == 0:
            n = end - pos
        yield pos, n, header, kind.decode('latin-1')
        pos += n
tables = []
def walk(start, end):
    for pos, n, header, kind in atoms(start, end):
        if kind in ('trak', 'mdia', 'minf', 'stbl'):
            walk(pos + header, pos + n)
        elif kind in ('stco', 'co64'):
            tables.append(kind)
top = []
for pos, n, header, kind in atoms(0, size):
    top.append('%s(%d%s)' % (kind, n, ',64-bit size' if header == 16 else ''))
    if kind == 'moov':
        walk(pos + header, pos + n)
print(' '.join(top), 'offsets:', ','.join(tables))
PY
}

echo "== long: 13 h of millisecond times"
long_frames=$((46800000 / 5000 + 2))
"$recorder" "$work/long.mov" 16 16 "$long_frames" 0 5000 flat || fail "long recording"
read -r n first last <<<"$(frames "$work/long.mov")"
echo "ffprobe: $n frames, first at $first s, last at $last s; $(stat -c %s "$work/long.mov") bytes"
[ "$n" = "$long_frames" ] || fail "long: $n frames decoded, $long_frames recorded"
[ "$last" = "$(awk -v n="$long_frames" 'BEGIN { printf "%.6f", (n - 1) * 5 }')" ] || fail "long: last frame at $last s"
rm -f "$work/long.mov"

echo "== range: the end of the int display times"
# Spans exactly INT_MAX ms: the last frame ends at INT_MAX.
"$recorder" "$work/r1.mov" 16 16 4 0 715827882 flat 1 || fail "span of INT_MAX ms"
echo "span INT_MAX: $(frames "$work/r1.mov"); $(layout "$work/r1.mov")"
# Spans past INT_MAX ms: the track's duration no longer fits a TimeValue.
"$recorder" "$work/r2.mov" 16 16 4 0 715827882 flat 5000 && fail "a span past INT_MAX ms reported no error"
[ -e "$work/r2.mov" ] && echo "span past INT_MAX left $(stat -c %s "$work/r2.mov") bytes: $(frames "$work/r2.mov")"
# The host's int clock wraps after 50 frames: the frames that go back are refused.
"$recorder" "$work/r3.mov" 16 16 100 $((int_max - 49 * 5000 - 1)) 5000 flat || fail "clock wrap"
echo "clock wrap: $(frames "$work/r3.mov")"
rm -f "$work"/r?.mov

if [ "$large" = 1 ]; then
  free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
  if [ "$free_kb" -lt 10000000 ]; then
    echo "== large: skipped, $((free_kb / 1000000)) GB free in $work"
  else
    echo "== large: over 4 GiB"
    large_frames=2700
    "${pin[@]}" "$recorder" "$work/large.mov" 1920 1080 "$large_frames" 0 33 noise || fail "large recording"
    bytes=$(stat -c %s "$work/large.mov")
    shape=$(layout "$work/large.mov")
    echo "$bytes bytes: $shape"
    [ "$bytes" -gt 4294967296 ] || fail "large: only $bytes bytes"
    grep -q "mdat([0-9]*,64-bit size)" <<<"$shape" || fail "large: no 64-bit mdat size"
    grep -q "offsets:.*co64" <<<"$shape" || fail "large: no co64"
    start=$(date +%s)
    read -r n first last <<<"$(frames "$work/large.mov")"
    echo "ffprobe: $n frames, first at $first s, last at $last s ($(($(date +%s) - start)) s to decode)"
    [ "$n" = "$large_frames" ] || fail "large: $n frames decoded, $large_frames recorded"
    [ "$last" = "$(awk -v n="$large_frames" 'BEGIN { printf "%.6f", (n - 1) * 0.033 }')" ] || fail "large: last at $last s"
    rm -f "$work/large.mov"
  fi
fi
[ "$failures" = 0 ] && echo "soak: passed" || { echo "soak: $failures failures"; exit 1; }
