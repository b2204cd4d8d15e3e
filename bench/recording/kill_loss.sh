#!/usr/bin/env bash
# Frames a recording loses when it is killed with SIGKILL at a random moment: `quorvel
# record` is fed frames in real time through a FIFO by a pacing writer that counts the frames
# it has handed over whole; the recorder is killed after a random time, and the frames its
# partial file plays (ffprobe, decoding) are subtracted from the frames handed over.
#   bench/recording/kill_loss.sh [BUILD_DIR]   (RUNS=30 FPS=30 SIZE=640x360 LONGEST=8 by default)
# Prints each run (seconds before the kill, frames handed over, frames kept, frames lost) and
# then the median and the largest loss, in frames and in seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
cli=$build/tools/quorvel/quorvel
runs=${RUNS:-30}
fps=${FPS:-30}
size=${SIZE:-640x360}
longest=${LONGEST:-8}
[ -x "$cli" ] || { echo "kill_loss: build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
w=${size%x*}
h=${size#*x}
frames=$((fps * (longest + 2)))
ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=$fps" -frames:v "$frames" -f rawvideo -pix_fmt bgra \
  "$work/in.bgra"
losses=()
for run in $(seq "$runs"); do
  rm -f "$work"/out* "$work/pipe"
  mkfifo "$work/pipe"
  delay=$(python3 -c "import random; print(round(random.uniform(0.3, $longest), 3))")
  python3 - "$work/in.bgra" "$work/pipe" "$((w * h * 4))" "$fps" >"$work/handed" <<'PY' &
import os, sys, time
src, pipe, size, fps = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = open(src, 'rb')
out = os.open(pipe, os.O_WRONLY)
start = time.monotonic()
handed = 0
try:
    while True:
        frame = data.read(size)
        if len(frame) < size:
            break
        wait = start + handed / fps - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        view = memoryview(frame)
        while view:
            view = view[os.write(out, view):]
        handed += 1
except (BrokenPipeError, OSError):
    pass
print(handed)
PY
  producer=$!
  "$cli" record --quiet --size "$size" --fps "$fps" --input "$work/pipe" "$work/out.mov" 2>/dev/null &
  recorder=$!
  sleep "$delay"
  kill -KILL "$recorder"
  wait "$recorder" 2>/dev/null || true
  wait "$producer" || true
  handed=$(cat "$work/handed")
  partial=$(ls "$work"/out.partial-*.mov 2>/dev/null | head -n 1 || true)
  kept=0
  if [ -n "$partial" ]; then
    kept=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
      "$partial" 2>/dev/null || echo 0)
    kept=${kept:-0}
    [ "$kept" = "N/A" ] && kept=0
  fi
  lost=$((handed - kept))
  losses+=("$lost")
  printf 'run %2d: killed after %6.3f s: %4d frames handed over, %4d kept, %3d lost\n' "$run" "$delay" "$handed" \
    "$kept" "$lost"
done
printf '%s\n' "${losses[@]}" | sort -n | awk -v fps="$fps" '
  { v[NR] = $1 }
  END {
    median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.1f frames (%.2f s), largest %d frames (%.2f s) lost at %d fps, %d kills\n",
      median, median / fps, v[NR], v[NR] / fps, fps, NR
  }'
