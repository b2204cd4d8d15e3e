#!/usr/bin/env bash
# Flattening and adding sound against cp, one run, side by side, on one filesystem.
#   bench/finishing/finish_bench.sh [BUILD_DIR]   (MEGABYTES=1000, MINUTES=60, RUNS=3 by default)
# 1. `quorvel flatten` of a recording of MEGABYTES (video and PCM sound, header last) against
#    `cp` of the same file, against `cp` followed by `sync FILE` (flattening syncs its
#    result, cp does not), and against cp + sync + `mv` of the copy over the original (the
#    same replacement in place, which frees the old file's blocks); wall time ratios (lower
#    is better) and peak memory.
# 2. Adding a MINUTES-long MP3 sound file to a short recording (`quorvel record --audio`)
#    against `cp` of the sound file (and cp + sync, since a finished recording is synced): the
#    recording's time with the sound minus its time without, over the time of each.
# Each figure is the median of RUNS runs, the commands alternating. The inputs are generated
# here (in the build directory, so on the filesystem the build lives on) and deleted after.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
cli=$build/tools/quorvel/quorvel
maker=$build/bench/finishing/make_large_movie
megabytes=${MEGABYTES:-1000}
minutes=${MINUTES:-60}
runs=${RUNS:-3}
[ -x "$cli" ] && [ -x "$maker" ] || { echo "finish_bench: build first (no $cli or $maker)" >&2; exit 1; }
work=$(mktemp -d "$build/finish-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Wall seconds (to the millisecond) and peak resident kilobytes of one command.
measure() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )).$(printf %03d 0) $(cat "$work/time")" | awk '{printf "%.3f %s\n", $1 / 1000, $2}'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== flattening a ${megabytes} MB recording =="
"$maker" "$work/rec.mov" "$megabytes"
size=$(stat -c %s "$work/rec.mov")
: >"$work/flat"; : >"$work/cp"; : >"$work/cpsync"; : >"$work/cpmv"; : >"$work/mem"
for run in $(seq "$runs"); do
  cp "$work/rec.mov" "$work/movie.mov"
  cat "$work/rec.mov" >/dev/null  # the source in the page cache for both
  read -r t m < <(measure "$cli" flatten "$work/movie.mov"); echo "$t" >>"$work/flat"; echo "$m" >>"$work/mem"
  read -r t m < <(measure cp "$work/rec.mov" "$work/copy.mov"); echo "$t" >>"$work/cp"; rm -f "$work/copy.mov"
  read -r t m < <(measure sh -c "cp '$work/rec.mov' '$work/copy.mov' && sync '$work/copy.mov'"); echo "$t" >>"$work/cpsync"
  rm -f "$work/copy.mov"
  cp "$work/rec.mov" "$work/movie.mov"; sync "$work/movie.mov"
  read -r t m < <(measure sh -c "cp '$work/movie.mov' '$work/copy.mov' && sync '$work/copy.mov' && mv '$work/copy.mov' '$work/movie.mov' && sync '$work'")
  echo "$t" >>"$work/cpmv"
  rm -f "$work/copy.mov" "$work/movie.mov"
done
flat=$(median <"$work/flat"); cpt=$(median <"$work/cp"); cps=$(median <"$work/cpsync"); cpm=$(median <"$work/cpmv")
mem=$(median <"$work/mem")
printf "file %d bytes; flatten %.3f s, cp %.3f s, cp+sync %.3f s, cp+sync+mv %.3f s\n" "$size" "$flat" "$cpt" "$cps" "$cpm"
awk -v f="$flat" -v c="$cpt" -v s="$cps" -v v="$cpm" -v m="$mem" 'BEGIN {
  printf "flatten / cp = %.2fx   flatten / (cp+sync) = %.2fx   flatten / (cp+sync+mv) = %.2fx   peak memory %.1f MiB\n",
    f / c, f / s, f / v, m / 1024 }'
rm -f "$work/rec.mov"

echo "== adding a ${minutes}-minute MP3 =="
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((minutes * 60))" -ac 2 -c:a libmp3lame \
  -b:a 128k "$work/long_mp3.mov"
ffmpeg -v error -i "$work/long_mp3.mov" -c copy "$work/long.mp3"
ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 25 -f rawvideo -pix_fmt bgra "$work/in.bgra"
record=("$cli" record --quiet --input "$work/in.bgra" --size 176x144 --fps 25)
sources=("$work/long_mp3.mov")
if "${record[@]}" --audio "$work/long.mp3" "$work/probe.mov" 2>/dev/null; then
  sources+=("$work/long.mp3")
else
  echo "(a bare .mp3 file is not importable in this build; measured the MP3 in a movie file only)"
fi
for source in "${sources[@]}"; do
  : >"$work/plain"; : >"$work/sound"; : >"$work/cp"; : >"$work/cpsync"
  for run in $(seq "$runs"); do
    cat "$source" >/dev/null
    read -r t m < <(measure "${record[@]}" "$work/plain.mov"); echo "$t" >>"$work/plain"
    read -r t m < <(measure "${record[@]}" --audio "$source" "$work/sound.mov"); echo "$t" >>"$work/sound"
    read -r t m < <(measure cp "$source" "$work/copy"); echo "$t" >>"$work/cp"; rm -f "$work/copy"
    read -r t m < <(measure sh -c "cp '$source' '$work/copy' && sync '$work/copy'"); echo "$t" >>"$work/cpsync"
    rm -f "$work/plain.mov" "$work/sound.mov" "$work/copy"
  done
  plain=$(median <"$work/plain"); sound=$(median <"$work/sound"); cpt=$(median <"$work/cp")
  cps=$(median <"$work/cpsync")
  printf "%s (%d bytes): recording %.3f s, with sound %.3f s, cp %.3f s, cp+sync %.3f s\n" "$(basename "$source")" \
    "$(stat -c %s "$source")" "$plain" "$sound" "$cpt" "$cps"
  awk -v p="$plain" -v s="$sound" -v c="$cpt" -v y="$cps" 'BEGIN {
    d = s - p; if (c <= 0) c = 0.001; if (y <= 0) y = 0.001
    printf "added time / cp = %.2fx   added time / (cp+sync) = %.2fx\n", d / c, d / y }'
done
