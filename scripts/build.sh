#!/usr/bin/env bash
# Configures and builds Quorvel into a build directory (default: build).
#   scripts/build.sh [--sanitize] [--build-dir DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) extra+=(-DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BENCHMARKS=OFF); build_dir="$here/build-sanitize" ;;
    --build-dir) build_dir=$2; shift ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bash "$here/scripts/install-deps.sh" >&2
cmake -S "$here" -B "$build_dir" -G Ninja -DQUORVEL_WERROR=ON "${extra[@]}" >&2
cmake --build "$build_dir" >&2
echo "$build_dir"
