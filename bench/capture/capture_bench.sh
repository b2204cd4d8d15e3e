#!/usr/bin/env bash
# quorvel capture against ffmpeg's x11grab on the same Xvfb screen, one run each, side by
# side: a 1920x1080 screen at 60 frames per second for 20 seconds, both encoding with x264
# at the same settings (veryfast, the rate factor of normal quality, key frames every 10 s).
#   bench/capture/capture_bench.sh [BUILD_DIR] [window|natural|screen]
#   (SECONDS_=20 FPS=60 SIZE=1920x1080 by default)
# Content: window (the default) is a small window moving across a black screen; natural
# (busy) and screen are bench/content.sh's moving pictures, played full-screen at the rate.
# Prints for each: CPU seconds (user + system, the X server's and the player's not
# counted), CPU per second of movie, frames in the movie and the frames it reports skipped
# or dropped, the movie's data rate; then the CPU ratio (ours / ffmpeg, lower is better).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
content=${2:-window}
cli=$build/tools/quorvel/quorvel
window_tool=$build/tests/capture/colour_window
player=$build/tests/capture/frame_window
seconds=${SECONDS_:-20}
fps=${FPS:-60}
size=${SIZE:-1920x1080}
[ -x "$cli" ] && [ -x "$window_tool" ] && [ -x "$player" ] || { echo "capture_bench: build first" >&2; exit 1; }
source "$here/bench/content.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")
if [ "$content" = window ]; then
  "$window_tool" 400 300 0 200 0xff8000 0x2060ff >"$work/window" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/window" ] && break; sleep 0.05; done
  # The window travels across the screen all the time.
  (x=0; while true; do x=$(( (x + 24) % 1500 )); xdotool windowmove "$(cat "$work/window")" $x 200; sleep 0.02; done) &
  pids+=($!)
else
  # The content played full-screen at the rate, for longer than both recordings.
  (ffmpeg -v error -nostdin -re -f lavfi -i "$(content_source "$size" "$content" "$fps")" -t $((seconds * 3 + 10)) \
    -f rawvideo -pix_fmt bgra - | "$player" "${size%x*}" "${size#*x}" 0 0 >"$work/window") &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/window" ] && break; sleep 0.05; done
  sleep 1
fi

measure() {
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  awk '{printf "%.2f\n", $1 + $2}' "$work/time"
}
frames() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
mbits() { ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$1" | awk '{printf "%.1f", $1 / 1e6}'; }

ours_cpu=$(measure "$cli" capture --fps "$fps" --seconds "$seconds" --no-cursor ${QUORVEL_ARGS:-} "$work/ours.mov")
ours_skipped=$(sed -n 's/.* \([0-9]*\) skipped.*/\1/p' "$work/stderr")
ffm_cpu=$(measure ffmpeg -nostdin -y -f x11grab -framerate "$fps" -video_size "$size" -draw_mouse 0 -i "$DISPLAY" \
  -t "$seconds" -c:v libx264 -preset veryfast -crf 23 -g $((fps * 10)) -pix_fmt yuv420p "$work/ffmpeg.mov")
ffm_dropped=$(grep -o 'drop=[ 0-9]*' "$work/stderr" | tail -1 | tr -dc 0-9)
ffm_dup=$(grep -o 'dup=[ 0-9]*' "$work/stderr" | tail -1 | tr -dc 0-9)
echo "content: $content, $size at $fps fps for $seconds s"
printf "%-8s %8s %12s %8s %16s %8s\n" who cpu_s cpu_per_s frames skipped_or_drop Mbit/s
printf "%-8s %8.2f %12.3f %8s %16s %8s\n" quorvel "$ours_cpu" "$(echo "$ours_cpu / $seconds" | bc -l)" \
  "$(frames "$work/ours.mov")" "${ours_skipped:-?}" "$(mbits "$work/ours.mov")"
printf "%-8s %8.2f %12.3f %8s %16s %8s\n" ffmpeg "$ffm_cpu" "$(echo "$ffm_cpu / $seconds" | bc -l)" \
  "$(frames "$work/ffmpeg.mov")" "${ffm_dropped:-0}+${ffm_dup:-0}dup" "$(mbits "$work/ffmpeg.mov")"
echo "CPU ratio (quorvel / ffmpeg x11grab): $(echo "$ours_cpu / $ffm_cpu" | bc -l | cut -c1-5)"
