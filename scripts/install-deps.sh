#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs to build and test, when they are missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libx264-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  libgtk-3-dev libx11-dev libxext-dev libxfixes-dev xvfb xdotool x11-apps netpbm
  ffmpeg lame gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  chromium
  clang libclang-rt-dev  # the fuzz mode of scripts/ci.sh: clang with libFuzzer
)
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
