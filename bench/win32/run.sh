#!/usr/bin/env bash
# Recording through the C interface, three builds of one C host (bench/win32/host.c) on the
# same raw frames, in one run: Quorvel.dll under Wine (A), the same code built for i686 Linux
# (B) and for x86-64 Linux (C), paired (A B C A B C ...), each pinned with taskset to the
# first N processors. Prints the medians of wall and CPU seconds (the host's own clock, from
# InitializeQT to UninitializeQT) and the ratios Wine / i686 and i686 / x86-64 (below 1: the
# first is faster).
#   bench/win32/run.sh
# Environment (defaults in brackets):
#   SIZES ["1280x720 1920x1080"]  CORES ["2 4 8"]  FRAMES [90] (3 seconds at 30 per second)
#   REPEATS [3] triples a row  CONTENT [natural] (bench/content.sh)
#   WIN32_BUILD [build-win32]  I686_BUILD [build-i686]  X86_64_BUILD [build-x86_64]
# Builds what is missing: the Windows tree with scripts/build-win32.sh, the two Linux trees
# (the library alone) with cmake; the i686 one with bench/win32/toolchain-i686-linux.cmake and
# Debian's i386 packages (scripts/install-deps.sh bench-i686).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
sizes=${SIZES:-1280x720 1920x1080}
cores_list=${CORES:-2 4 8}
frames=${FRAMES:-90}
repeats=${REPEATS:-3}
content=${CONTENT:-natural}
w32=${WIN32_BUILD:-$here/build-win32}
i686=${I686_BUILD:-$here/build-i686}
x64=${X86_64_BUILD:-$here/build-x86_64}
command -v ffmpeg >/dev/null || { echo "win32/run: ffmpeg is needed" >&2; exit 1; }
command -v wine >/dev/null || { echo "win32/run: wine is needed" >&2; exit 1; }
work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap 'bash "$here/tests/support/wine.sh" stop "$WINEPREFIX" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
. "$here/bench/content.sh"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The library alone (no tests, tools or benchmarks), optimised as the Windows build is.
linux_tree() {  # dir [cmake options]
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON -DBUILD_TESTING=OFF \
      -DQUORVEL_BENCHMARKS=OFF -DQUORVEL_FUZZERS=OFF -DQUORVEL_DIALOGS=OFF "${launcher[@]}" "$@" >&2
  fi
  cmake --build "$dir" --target quorvel >&2
}
if [ -f "$w32/build.ninja" ]; then
  cmake --build "$w32" --target quorvel >&2
else
  bash "$here/scripts/build-win32.sh" --build-dir "$w32" >&2
fi
bash "$here/scripts/install-deps.sh" bench-i686 >&2
linux_tree "$i686" -DCMAKE_TOOLCHAIN_FILE="$here/bench/win32/toolchain-i686-linux.cmake"
linux_tree "$x64"

# The host, the same source and flags for each; the 32-bit ones on the Windows build's baseline.
warn=(-std=c99 -O2 -Wall -Wextra -Werror -I "$here/include")
x86=(-march=i686 -msse2 -mfpmath=sse)
i686-w64-mingw32-gcc-posix "${warn[@]}" "${x86[@]}" -static-libgcc -o "$w32/bin/bench-host.exe" \
  "$here/bench/win32/host.c" "$w32/libQuorvel.dll.a"
gcc -m32 "${warn[@]}" "${x86[@]}" -o "$i686/bench-host" "$here/bench/win32/host.c" -L "$i686/src" -lquorvel \
  -Wl,-rpath,"$i686/src"
gcc "${warn[@]}" -o "$x64/bench-host" "$here/bench/win32/host.c" -L "$x64/src" -lquorvel -Wl,-rpath,"$x64/src"
bash "$here/tests/support/wine.sh" start "$WINEPREFIX" >/dev/null

usable=$(nproc)
echo "machine: $usable processors usable, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)"
prefix=$(sed -n 's/^QUORVEL_WIN32_PREFIX:[A-Z]*=//p' "$w32/CMakeCache.txt")
i386_pc=/usr/lib/i386-linux-gnu/pkgconfig
echo "$(wine --version); x264 and FFmpeg (libavcodec): Windows" \
  "$(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --modversion x264 libavcodec | paste -sd' ')," \
  "i686 $(PKG_CONFIG_LIBDIR=$i386_pc pkg-config --modversion x264 libavcodec | paste -sd' ')," \
  "x86-64 $(pkg-config --modversion x264 libavcodec | paste -sd' ')"
echo "settings: $content content, FRAMES=$frames REPEATS=$repeats, 30 frames a second, normal quality"

run() {  # cores host...: "wall cpu" of one recording
  local n=$1
  shift
  local pin=()
  [ "$n" -lt "$usable" ] && pin=(taskset -c "0-$((n - 1))")
  "${pin[@]}" "$@" | awk '/^wall/ {print $2, $4}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf "\n%-9s %5s | %7s %7s %7s | %7s %7s %7s | %9s %9s | %9s %9s\n" size cores wine_s i686_s x64_s \
  wine_cpu i686_cpu x64_cpu wall_w/i cpu_w/i wall_i/x cpu_i/x
for size in $sizes; do
  w=${size%x*} h=${size#*x}
  raw=$work/frames.bgra
  # Rows bottom-up, as CompressFrame takes them.
  ffmpeg -v error -f lavfi -i "$(content_source "$size" "$content" 30)" -frames:v "$frames" -vf vflip \
    -f rawvideo -pix_fmt bgra "$raw"
  for cores in $cores_list; do
    [ "$cores" -le "$usable" ] || continue
    : >"$work/a" && : >"$work/b" && : >"$work/c"
    for _ in $(seq "$repeats"); do
      (cd "$work" && run "$cores" wine "$w32/bin/bench-host.exe" frames.bgra "$w" "$h" "$frames" a.mov) >>"$work/a"
      run "$cores" "$i686/bench-host" "$raw" "$w" "$h" "$frames" "$work/b.mov" >>"$work/b"
      run "$cores" "$x64/bench-host" "$raw" "$w" "$h" "$frames" "$work/c.mov" >>"$work/c"
    done
    vals=()
    for k in a b c; do
      [ "$(wc -l <"$work/$k")" -eq "$repeats" ] || { echo "win32/run: a recording failed ($k)" >&2; exit 1; }
      vals+=("$(cut -d' ' -f1 "$work/$k" | median)" "$(cut -d' ' -f2 "$work/$k" | median)")
    done
    awk -v s="$size" -v n="$cores" -v v="${vals[*]}" 'BEGIN {
      split(v, x, " ")
      printf "%-9s %5s | %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f | %9.3f %9.3f | %9.3f %9.3f\n", s, n,
        x[1], x[3], x[5], x[2], x[4], x[6], x[1] / x[3], x[2] / x[4], x[3] / x[5], x[4] / x[6] }'
  done
  rm -f "$raw" "$work"/*.mov
done
