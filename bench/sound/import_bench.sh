#!/usr/bin/env bash
# Importing sound files against `cp` of the same file on the same filesystem, one run, warm page
# cache, median of REPEATS runs each (5 by default).
#   bench/sound/import_bench.sh [BUILD_DIR]     (MINUTES=60 by default)
# Prints per file: its size, the median seconds of cp and of the import, their ratio
# (import / cp, lower is better), the packet count and the peak memory of the import; and, for
# the MP3, libavformat demuxing every packet (ffmpeg -c copy -f null) as a peer.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
tool=$build/bench/sound/sound_import_time
minutes=${MINUTES:-60}
repeats=${REPEATS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-import-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -x "$tool" ] || { echo "import_bench: build first (no $tool)" >&2; exit 1; }

seconds=$((minutes * 60))
tone="aevalsrc=0.4*sin(440*2*PI*t)|0.3*sin(523*2*PI*t+sin(3*t)):s=44100:d=$seconds"
ffmpeg -v error -f lavfi -i "$tone" -c:a libmp3lame -b:a 128k "$work/long.mp3"
ffmpeg -v error -f lavfi -i "$tone" -t $((seconds / 6)) -c:a pcm_s16le "$work/long.wav"
ffmpeg -v error -f lavfi -i "$tone" -t $((seconds / 6)) -c:a flac "$work/long.flac"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
cp_time() {
  for _ in $(seq "$repeats"); do
    rm -f "$work/copy"
    local t0 t1
    t0=$(date +%s.%N); cp "$1" "$work/copy"; t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc
  done | median
}

printf "%-10s %9s %9s %9s %8s %9s %8s\n" file MiB cp_s import_s ratio packets peak_MiB
for f in long.mp3 long.wav long.flac; do
  cat "$work/$f" >/dev/null  # warm the page cache
  c=$(cp_time "$work/$f")
  read -r i packets mem decoded < <("$tool" "$work/$f" "$repeats")
  awk -v f="$f" -v s="$(stat -c %s "$work/$f")" -v c="$c" -v i="$i" -v p="$packets" -v m="$mem" -v d="$decoded" 'BEGIN {
    printf "%-10s %9.1f %9.4f %9.4f %8.2f %9d %8.1f%s\n", f, s / 1048576, c, i, i / c, p, m, d ? "  (decoded to PCM)" : "" }'
done
for _ in $(seq "$repeats"); do
  t0=$(date +%s.%N); ffmpeg -v error -i "$work/long.mp3" -map 0:a -c copy -f null -; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
done | median | awk -v c="$(cp_time "$work/long.mp3")" '{printf "peer: libavformat demuxing the MP3 %.4f s, %.2f x cp\n", $1, $1 / c}'
