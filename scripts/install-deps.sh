#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs, when they are missing, in two sets:
#   scripts/install-deps.sh          what building the library and the CLI needs (the demo's set)
#   scripts/install-deps.sh test     that, plus everything the tests, benchmarks and CI call
#   scripts/install-deps.sh win32    the cross-build of Quorvel.dll and its tests under Wine
# Every command a script, test or benchmark runs comes from a package named here: a new machine
# has nothing else.
set -euo pipefail

# Building libquorvel.so and quorvel (capture included) and recording the demo movie.
build_packages=(
  build-essential cmake ninja-build pkg-config git
  libx264-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
)

# The tests, the benchmarks and CI, on top of the build set.
test_packages=(
  # Test and benchmark frameworks, the format gate, the sanitizer and fuzzer builds.
  libgtest-dev libgmock-dev libbenchmark-dev clang clang-format libclang-rt-14-dev
  # The dialogs' helper program and the tests that drive it on a private X server.
  libgtk-3-dev xvfb xdotool x11-apps netpbm
  # quorvel capture's sound comes through PulseAudio; its test runs a private server.
  libpulse-dev pulseaudio pulseaudio-utils
  # Peers that read what we write, and tools that make test material.
  ffmpeg lame sox mediainfo gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav chromium
  # What the test and benchmark scripts call.
  python3 time bc procps psmisc util-linux xxd
)

# Quorvel.dll for 32-bit Windows (scripts/build-win32.sh): mingw-w64, nasm for x264's and
# FFmpeg's assembly, dpkg-dev for apt-get source, GoogleTest's sources, Wine (32-bit, i386),
# and ffprobe to read what the Windows build wrote.
win32_packages=(
  cmake ninja-build pkg-config dpkg-dev gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix mingw-w64-tools nasm googletest wine wine32:i386 ffmpeg
  xvfb xdotool  # the native dialogs' test under Wine: a private X server, keys typed by xdotool
)

# bench/win32/run.sh: the library for i686 Linux, against Debian's i386 libx264 and FFmpeg.
bench_i686_packages=(g++-multilib libx264-dev:i386 libavcodec-dev:i386 libavformat-dev:i386 libavutil-dev:i386 libswresample-dev:i386)

set_name=${1:-build}
case "$set_name" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  win32) packages=("${win32_packages[@]}") ;;
  bench-i686) packages=("${bench_i686_packages[@]}") ;;
  *) echo "install-deps: unknown set $set_name (build, test or win32)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# wine32 is an i386 package.
if [ "$set_name" = win32 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
