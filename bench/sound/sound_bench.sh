#!/usr/bin/env bash
# MP3 to AAC at 128 kbit/s: the Sound Converter (sound_convert_bench, driven as the sound
# conversion drives it) against ffmpeg with the same encoder (its native aac) and bit rate,
# one run, side by side.
#   bench/sound/sound_bench.sh [BUILD_DIR]     (MINUTES=10 by default)
# Prints the speed of each (times real time), the ratio ours / ffmpeg (higher is better),
# CPU seconds, and the peak memory of each for the full file and for one a fifth as long.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
tool=$build/bench/sound/sound_convert_bench
minutes=${MINUTES:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$tool" ] || { echo "sound_bench: build first (no $tool)" >&2; exit 1; }

measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}

make_mp3() {  # seconds out
  ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$1" \
    -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:amplitude=0.2:duration=$1" \
    -filter_complex "[0][1]amerge=inputs=2,pan=stereo|c0=c0+c1|c1=c0-0.5*c1" \
    -c:a libmp3lame -b:a 192k -write_xing 0 -id3v2_version 0 "$2"
}

seconds=$((minutes * 60))
make_mp3 "$seconds" "$work/long.mp3"
make_mp3 $((seconds / 5)) "$work/short.mp3"

read -r ours_wall ours_cpu ours_mem < <(measure "$tool" "$work/long.mp3" "$work/ours.aac" 128000)
read -r ff_wall ff_cpu ff_mem < <(measure ffmpeg -v error -y -threads 1 -i "$work/long.mp3" -c:a aac -b:a 128k \
  -f mov "$work/ffmpeg.mov")
read -r _ _ ours_short_mem < <(measure "$tool" "$work/short.mp3" "$work/ours-short.aac" 128000)
read -r _ _ ff_short_mem < <(measure ffmpeg -v error -y -threads 1 -i "$work/short.mp3" -c:a aac -b:a 128k \
  -f mov "$work/ffmpeg-short.mov")

awk -v s="$seconds" -v ow="$ours_wall" -v oc="$ours_cpu" -v fw="$ff_wall" -v fc="$ff_cpu" \
    -v om="$ours_mem" -v fm="$ff_mem" -v osm="$ours_short_mem" -v fsm="$ff_short_mem" 'BEGIN {
  printf "MP3 -> AAC 128 kbit/s, %d s stereo 44.1 kHz\n", s
  printf "  ours:   %6.1fx real time  (%.2f s wall, %.2f s CPU)\n", s / ow, ow, oc
  printf "  ffmpeg: %6.1fx real time  (%.2f s wall, %.2f s CPU)\n", s / fw, fw, fc
  printf "  speed ratio ours/ffmpeg: %.2f   CPU ratio ours/ffmpeg: %.2f\n", fw / ow, oc / fc
  printf "  peak memory: ours %d KiB (%d KiB for a fifth of the length), ffmpeg %d KiB (%d KiB)\n", om, osm, fm, fsm
}'
