#!/usr/bin/env bash
# Configures and builds Quorvel into a build directory (default: build).
#   scripts/build.sh [--demo | --sanitize] [--build-dir DIR]
#     (no option)  everything: the library, the tools, the tests, the benchmarks and the fuzz
#                  targets, after installing the test set of packages
#     --demo       the library and the quorvel CLI only, after installing the build set; a build
#                  directory that already holds a full build stays one
#     --sanitize   everything under AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize)
# The last line printed is the build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
mode=full
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) mode=demo ;;
    --sanitize) extra+=(-DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_BENCHMARKS=OFF); build_dir="$here/build-sanitize" ;;
    --build-dir) build_dir=$2; shift ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ $mode = demo ]; then
  bash "$here/scripts/install-deps.sh" build >&2
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build_dir" -G Ninja -DQUORVEL_WERROR=ON "${launcher[@]}" -DBUILD_TESTING=OFF -DQUORVEL_DIALOGS=OFF \
      -DQUORVEL_BENCHMARKS=OFF -DQUORVEL_FUZZERS=OFF >&2
  fi
  cmake --build "$build_dir" --target quorvel_cli >&2
else
  bash "$here/scripts/install-deps.sh" test >&2
  cmake -S "$here" -B "$build_dir" -G Ninja -DQUORVEL_WERROR=ON "${launcher[@]}" -DBUILD_TESTING=ON -DQUORVEL_DIALOGS=ON \
    -DQUORVEL_BENCHMARKS=ON -DQUORVEL_FUZZERS=ON "${extra[@]}" >&2
  cmake --build "$build_dir" >&2
fi
echo "$build_dir"
