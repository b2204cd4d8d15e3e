#!/usr/bin/env bash
# quorvel record against ffmpeg + libx264 at the peer's own defaults (-preset veryfast -crf 23,
# its own thread count and kernels), on the same raw frames, in one run: paired runs
# (ours, peer, ours, peer, ...), medians of each.
#   bench/compare.sh [BUILD_DIR]
# Environment (defaults in brackets):
#   SIZES ["1280x720 1920x1080 3840x2160"]  CONTENTS ["natural game screen"]
#   CORES ["2 4 8 all"]  (taskset -c 0..N-1; "all": every processor this process may use)
#   FRAMES [120] frames a run (2160p: a quarter), read by both from one raw file
#   REPEATS [3] pairs per row  FPS [30]  PSNR [1]: also RGB PSNR at the same bit rate
# Prints the machine (processors, CPU model and vector extensions, x264 and ffmpeg), then per
# size, content and core count the medians of wall seconds, CPU seconds, peak memory (MiB)
# and file size (KiB) of each, with their ratios ours / peer (below 1: ours is less); then per
# size and content the RGB PSNR of ours (quality normal) and of the peer at CRF 23, and the
# peer's PSNR at our file's size: interpolated, in the logarithm of the size, between its
# encodes at CRF 21, 23 and 25. Both encode by quality, not by an average bit rate: on clips
# this short x264's average rate misses its target by up to five times, and by a different
# amount for each thread count (30 frames at 2160p asked for 31 MB gave 170 MB with 12 frame
# threads and 222 MB with 22), so equal targets compared files of unequal size.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cli=$build/tools/quorvel/quorvel
[ -x "$cli" ] || { echo "compare: build first (no $cli)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "compare: ffmpeg is needed" >&2; exit 1; }
sizes=${SIZES:-1280x720 1920x1080 3840x2160}
contents=${CONTENTS:-natural game screen}
cores_list=${CORES:-2 4 8 all}
frames=${FRAMES:-120}
repeats=${REPEATS:-3}
fps=${FPS:-30}
psnr_too=${PSNR:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/bench/content.sh"

usable=$(nproc)
echo "machine: $usable processors usable ($(getconf _NPROCESSORS_ONLN) online)," \
  "$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)"
echo "vector extensions: $(grep -o -w -E 'sse4_2|avx|avx2|fma|avx512[a-z]*' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "peer: $(ffmpeg -hide_banner -version | head -1 | cut -d' ' -f1-3), libx264 $(pkg-config --modversion x264 2>/dev/null || echo '?')"
echo "settings: FRAMES=$frames REPEATS=$repeats FPS=$fps; ours: quorvel record, peer:" \
  "ffmpeg -c:v libx264 -preset veryfast -crf 23 -g $((fps * 10)) -pix_fmt yuv420p (BT.601, video range tags)"

# Wall seconds, CPU seconds (user + system) and peak resident KiB of one command.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  awk '{printf "%s %.2f %s", $1, $2 + $3, $4}' "$work/time"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
pin() {  # cores command...: the command on the first N processors
  local n=$1
  shift
  if [ "$n" = all ] || [ "$n" -ge "$usable" ]; then measure "$@"; else measure taskset -c "0-$((n - 1))" "$@"; fi
}
tags=(-colorspace smpte170m -color_primaries bt709 -color_trc bt709 -color_range tv)
# Ours and the peer, each reading the same raw file of top-down frames.
ours() {  # cores size n out [options]
  local cores=$1 size=$2 out=$4
  shift 4
  pin "$cores" "$cli" record -y --quiet --input "$raw" --size "$size" --fps "$fps" "$@" "$out"
}
peer() {  # cores size n out [options]
  local cores=$1 size=$2 out=$4
  shift 4
  pin "$cores" ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s "$size" -r "$fps" -i "$raw" \
    -c:v libx264 -preset veryfast "$@" -g $((fps * 10)) -pix_fmt yuv420p "${tags[@]}" "$out"
}
rgb_psnr() {  # movie size n
  ffmpeg -hide_banner -i "$1" -f rawvideo -pix_fmt bgra -s "$2" -r "$fps" -i "$raw" -lavfi \
    "[0:v]format=rgb24,settb=1/$fps,setpts=N[a];[1:v]format=rgb24,settb=1/$fps,setpts=N[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.*PSNR r:.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}

printf "\n%-9s %-7s %5s | %7s %7s %6s | %6s %6s %6s | %7s %7s %6s | %8s %8s %6s\n" size content cores \
  wall-q wall-p ratio cpu-q cpu-p ratio MiB-q MiB-p ratio KiB-q KiB-p ratio
psnr_rows=()
for size in $sizes; do
  n=$frames
  [ "${size#*x}" -ge 2000 ] && n=$(((frames + 3) / 4))
  for content in $contents; do
    raw=$work/raw.bgra
    ffmpeg -v error -f lavfi -i "$(content_source "$size" "$content" "$fps")" -frames:v "$n" \
      -f rawvideo -pix_fmt bgra "$raw"
    for cores in $cores_list; do
      : >"$work/q"
      : >"$work/p"
      for _ in $(seq "$repeats"); do
        echo "$(ours "$cores" "$size" "$n" "$work/ours.mov") $(stat -c %s "$work/ours.mov")" >>"$work/q"
        echo "$(peer "$cores" "$size" "$n" "$work/peer.mov" -crf 23) $(stat -c %s "$work/peer.mov")" >>"$work/p"
      done
      vals=()
      for col in 1 2 3 4; do
        vals+=("$(cut -d' ' -f$col "$work/q" | median)" "$(cut -d' ' -f$col "$work/p" | median)")
      done
      awk -v s="$size" -v c="$content" -v k="$cores" -v v="${vals[*]}" 'BEGIN {
        split(v, a, " ")
        printf "%-9s %-7s %5s | %7.2f %7.2f %6.2f | %6.2f %6.2f %6.2f | %7.1f %7.1f %6.2f | %8.0f %8.0f %6.3f\n", s, c, k,
          a[1], a[2], a[1] / a[2], a[3], a[4], a[3] / a[4], a[5] / 1024, a[6] / 1024, a[5] / a[6], a[7] / 1024,
          a[8] / 1024, a[7] / a[8] }'
    done
    if [ "$psnr_too" = 1 ]; then
      # Ours at its normal quality; the peer at three rate factors: "size psnr" lines.
      ours all "$size" "$n" "$work/ours-q.mov" >/dev/null
      points=()
      for crf in 21 23 25; do
        peer all "$size" "$n" "$work/peer-q.mov" -crf "$crf" >/dev/null
        points+=("$(stat -c %s "$work/peer-q.mov") $(rgb_psnr "$work/peer-q.mov" "$size" "$n")")
      done
      psnr_rows+=("$(awk -v s="$size" -v c="$content" -v q="$(stat -c %s "$work/ours-q.mov") $(rgb_psnr \
        "$work/ours-q.mov" "$size" "$n")" -v p="${points[*]}" 'BEGIN {
        split(q, o, " ")
        m = split(p, v, " ") / 2  # CRF 21, 23, 25: sizes falling
        for (i = 1; i <= m; i++) { x[i] = log(v[2 * i - 1]); y[i] = v[2 * i] }
        # The segment around our size, or the nearest one to extend.
        k = 1
        while (k < m - 1 && log(o[1]) < x[k + 1]) k++
        at = y[k] + (log(o[1]) - x[k]) * (y[k + 1] - y[k]) / (x[k + 1] - x[k])
        printf "%-9s %-7s %8.0f %7.2f %8.0f %7.2f %7.3f %8.2f %+6.2f", s, c, o[1] / 1024, o[2], v[3] / 1024, v[4],
          o[1] / v[3], at, o[2] - at }')")
    fi
    rm -f "$raw" "$work"/*.mov
  done
done
if [ ${#psnr_rows[@]} -gt 0 ]; then
  printf "\nRGB PSNR (dB), every processor: ours at quality normal, the peer at CRF 23, and the peer at\n"
  printf "our size (interpolated between its CRF 21, 23 and 25 encodes); diff = ours - peer at our size:\n"
  printf "%-9s %-7s %8s %7s %8s %7s %7s %8s %6s\n" size content KiB-q dB-q KiB-p dB-p ratio dB-p@q diff
  printf "%s\n" "${psnr_rows[@]}"
fi
