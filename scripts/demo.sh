#!/usr/bin/env bash
# Builds Quorvel and records the demo movie (about five seconds of generated 1280x720 animation).
#   scripts/demo.sh [OUT.mov]   (default: build/demo.mov)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(bash "$here/scripts/build.sh" --demo | tail -n 1)
out=${1:-$build_dir/demo.mov}
"$build_dir/tools/quorvel/quorvel" demo "$out"
if command -v ffprobe >/dev/null; then
  ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames,duration -of default=nw=1 "$out" || true
fi
echo "recorded $out"
