#!/usr/bin/env bash
# Builds Quorvel.dll (32-bit Windows, mingw-w64), its import library, the Windows quorvel.exe
# and the tests that run under Wine, into build-win32 (or DIR).
#   scripts/build-win32.sh [--build-dir DIR]
# Installs the win32 set of packages, cross-builds libx264 and FFmpeg from Debian's source
# packages once (scripts/build-win32-deps.sh keeps them in a cache), configures with
# cmake/toolchain-mingw-i686.cmake and builds. The last line printed is the build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build-win32"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift ;;
    *) echo "build-win32.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bash "$here/scripts/install-deps.sh" win32 >&2
prefix=$(bash "$here/scripts/build-win32-deps.sh" | tail -n 1)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw-i686.cmake" \
  -DQUORVEL_WIN32_PREFIX="$prefix" -DQUORVEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >&2
cmake --build "$build_dir" >&2
bash "$here/scripts/check-win32-exports.sh" "$build_dir" >&2
echo "$build_dir"
