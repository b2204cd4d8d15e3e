#!/usr/bin/env bash
# A live host through the C interface, before and after the session thread, side by side
# with ffmpeg + libx264 on the same frames and x264 settings (veryfast, CRF 23, key frames
# every 10 s), one run each.
#   bench/session/host_bench.sh [BUILD_DIR]
# "before" is the session as it was: frames encoded on the caller's thread, x264's automatic
# thread count (session_host_bench --synchronous); "after" is the library's default.
# Per size, rate and content it prints:
#   paced:   CompressFrame time per call, p50 / p99 / max in ms, and the calls that took
#            longer than the frame interval, before and after; the peak memory of each;
#            how often the host waited for room in the queue (back-pressure)
#   unpaced: frames per second when each frame follows as soon as the call returns, before,
#            after and ffmpeg, with the peak memory of each
# then the ratios: after / ffmpeg peak memory (paced and unpaced), after / ffmpeg and
# after / before throughput.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
bench=$build/bench/session/session_host_bench
[ -x "$bench" ] || { echo "host_bench: build first (no $bench)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/../content.sh"
generate() {  # size content distinct-frames out
  ffmpeg -v error -f lavfi -i "$(content_source "$1" "$2" 30)" -frames:v "$3" -f rawvideo -pix_fmt bgra "$4"
}

# Our host: prints "frames fps p50 p99 max over complete_ms peak_MiB waits".
ours() { "$bench" "$@" "$work/out.mov"; }

# ffmpeg on the same frames, repeated as ours repeats them: "fps peak_MiB".
ffmpeg_run() {  # raw size fps frames
  /usr/bin/time -f "%e %M" -o "$work/time" ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$2" -r "$3" \
    -stream_loop -1 -i "$1" -frames:v "$4" -c:v libx264 -preset veryfast -crf 23 -g $(($3 * 10)) -pix_fmt yuv420p \
    "$work/ffmpeg.mov"
  awk -v n="$4" '{printf "%.1f %.1f\n", n / $1, $2 / 1024}' "$work/time"
}

printf "%-9s %-4s %-7s | %-22s %-22s %7s %7s | %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %6s %6s\n" \
  size fps content "paced before p50/99/max" "paced after p50/99/max" "over-b" "over-a" \
  "MiB-b" "MiB-a" "waits" "fps-b" "fps-a" "fps-ff" "MiB-ff" "mem/ff" "memU/ff" "thr/ff" "a/b"
for row in "1280x720 30 300 natural" "1920x1080 30 300 natural" "1920x1080 60 600 natural" \
           "1920x1080 60 600 screen" "3840x2160 30 150 natural"; do
  read -r size fps frames content <<< "$row"
  raw=$work/$content-$size.bgra
  distinct=60
  [ "$size" = 3840x2160 ] && distinct=30
  [ -f "$raw" ] || generate "$size" "$content" "$distinct" "$raw"
  read -r _ _ b50 b99 bmax bover _ bmem _ < <(ours --input="$raw" --size="$size" --fps="$fps" --frames="$frames" --synchronous)
  read -r _ _ a50 a99 amax aover _ amem awaits < <(ours --input="$raw" --size="$size" --fps="$fps" --frames="$frames")
  read -r _ bfps _ _ _ _ _ _ _ < <(ours --input="$raw" --size="$size" --fps="$fps" --frames="$frames" --unpaced --synchronous)
  read -r _ afps _ _ _ _ _ aumem _ < <(ours --input="$raw" --size="$size" --fps="$fps" --frames="$frames" --unpaced)
  read -r ffps ffmem < <(ffmpeg_run "$raw" "$size" "$fps" "$frames")
  awk -v s="$size" -v r="$fps" -v c="$content" -v b50="$b50" -v b99="$b99" -v bmax="$bmax" -v a50="$a50" -v a99="$a99" \
      -v amax="$amax" -v bover="$bover" -v aover="$aover" -v bmem="$bmem" -v amem="$amem" -v waits="$awaits" \
      -v bfps="$bfps" -v afps="$afps" -v ffps="$ffps" -v ffmem="$ffmem" -v aumem="$aumem" 'BEGIN {
    printf "%-9s %-4s %-7s | %6.2f/%6.2f/%7.2f   %6.2f/%6.2f/%7.2f   %7d %7d | %7.0f %7.0f %7d | %7.1f %7.1f %7.1f %7.0f | %6.2f %6.2f %6.2f %6.2f\n",
      s, r, c, b50, b99, bmax, a50, a99, amax, bover, aover, bmem, amem, waits, bfps, afps, ffps, ffmem,
      amem / ffmem, aumem / ffmem, afps / ffps, afps / bfps }'
  [ "$size" = 3840x2160 ] && rm -f "$raw"
done
