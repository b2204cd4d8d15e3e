#!/usr/bin/env bash
# Recording through the C interface (`quorvel record` reading a raw file) against ffmpeg with
# libx264 on the same frames and the same x264 settings, one run, side by side.
#   bench/recording/record_bench.sh [BUILD_DIR]     (FRAMES=300, MEMORY_SECONDS="10 60" by default)
# Prints, per size and content: frames per second of each, the throughput ratio
# (ours / ffmpeg, higher is better), CPU seconds of each and their ratio (ours / ffmpeg,
# lower is better), peak memory of each; then the peak memory of a 10-second and a
# 60-second recording at 1280x720.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
cli=$build/tools/quorvel/quorvel
frames=${FRAMES:-300}
fps=60
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] || { echo "record_bench: build first (no $cli)" >&2; exit 1; }

# Wall seconds, CPU seconds (user + system) and peak resident kilobytes of one command.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}

. "$(dirname "$0")/../content.sh"
generate() {  # size content out
  ffmpeg -v error -f lavfi -i "$(content_source "$1" "$2" "$fps")" -frames:v "$frames" -f rawvideo -pix_fmt bgra "$3"
}

printf "%-10s %-8s %9s %9s %7s %8s %8s %7s %9s %9s\n" size content ours_fps ffm_fps ratio ours_cpu ffm_cpu cpu_rat ours_MiB ffm_MiB
for size in 1920x1080 1280x720; do
  for content in natural screen; do
    raw=$work/$content-$size.bgra
    generate "$size" "$content" "$raw"
    read -r q_wall q_cpu q_mem < <(measure "$cli" record -y --quiet --bottom-up --input "$raw" --size "$size" --fps $fps "$work/ours.mov")
    read -r f_wall f_cpu f_mem < <(measure ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$size" -r $fps -i "$raw" \
      -vf vflip -c:v libx264 -preset veryfast -crf 23 -g $((fps * 10)) -pix_fmt yuv420p "$work/ffmpeg.mov")
    awk -v s="$size" -v c="$content" -v n="$frames" -v qw="$q_wall" -v fw="$f_wall" -v qc="$q_cpu" -v fc="$f_cpu" \
        -v qm="$q_mem" -v fm="$f_mem" 'BEGIN {
      printf "%-10s %-8s %9.1f %9.1f %7.2f %8.2f %8.2f %7.2f %9.1f %9.1f\n", s, c, n / qw, n / fw, fw / qw, qc, fc, qc / fc, qm / 1024, fm / 1024 }'
    rm -f "$raw"
  done
done

# Peak memory of a 10-second and a 60-second recording at 1280x720, 30 frames per second,
# frames piped in as they are generated: no frame is kept, only the sample tables grow.
for seconds in ${MEMORY_SECONDS:-10 60}; do
  ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=30" -frames:v $((seconds * 30)) -f rawvideo -pix_fmt bgra - \
    | /usr/bin/time -f "%M" -o "$work/mem" "$cli" record -y --quiet --size 1280x720 --fps 30 "$work/long.mov"
  echo "peak memory, ${seconds}-second recording at 1280x720: $(awk '{printf "%.1f MiB", $1 / 1024}' "$work/mem")"
done
