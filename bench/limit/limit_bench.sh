#!/usr/bin/env bash
# How much of a --limit the user gets: quorvel record at --quality max with --limit on
# moving content (a test pattern with noise, and a Mandelbrot zoom), 1280x720 at 30 frames
# per second for 10 seconds. Prints the average data rate and the worst one-second window
# (by display time), each against the limit.
#   bench/limit/limit_bench.sh [BUILD_DIR] [LIMIT_KBPS...]    (default limits: 2000 8000)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
shift || true
limits=("$@")
[ ${#limits[@]} -gt 0 ] || limits=(2000 8000)
cli=$build/tools/quorvel/quorvel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for source in "testsrc2=size=1280x720:rate=30,noise=alls=24:allf=t" "mandelbrot=size=1280x720:rate=30"; do
  ffmpeg -v error -f lavfi -i "$source" -t 10 -f rawvideo -pix_fmt bgra "$work/in.bgra"
  for limit in "${limits[@]}"; do
    "$cli" record --quiet -y --input "$work/in.bgra" --size 1280x720 --fps 30 --quality max --limit "$limit" \
      "$work/out.mov"
    ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size -of csv=p=0 "$work/out.mov" \
      | sort -t, -k1 -g | awk -F, -v limit="$limit" -v source="${source%%=*}" '
      { t[NR] = $1; s[NR] = $2; total += $2 }
      END {
        duration = t[NR] + 1 / 30; average = total * 8 / duration / 1000
        worst = 0; j = 1; window = 0
        for (i = 1; i <= NR; ++i) {
          window += s[i]
          while (t[i] - t[j] >= 1.0 - 1e-9) { window -= s[j]; ++j }
          if (window * 8 / 1000 > worst) worst = window * 8 / 1000
        }
        printf "%-10s limit %5d kbps: average %5.0f kbps (%.2fx), worst one-second window %5.0f kbps (%.2fx)\n",
          source, limit, average, average / limit, worst, worst / limit }'
  done
  rm -f "$work/in.bgra"
done
