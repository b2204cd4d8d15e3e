#!/usr/bin/env bash
# Cross-builds libx264 and the FFmpeg libraries the platform layer uses, static, for
# i686-w64-mingw32, from Debian's own source packages (apt-get source, nothing else is
# downloaded). The result is kept in a folder named by the two source versions and a hash of
# this script, so a change of either rebuilds it; an existing folder is used as it is.
#   scripts/build-win32-deps.sh [CACHE_ROOT]
# CACHE_ROOT defaults to $XDG_CACHE_HOME/quorvel-win32 (~/.cache/quorvel-win32). The last line
# printed is the prefix (with include/ and lib/ and lib/pkgconfig/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-win32}
host=i686-w64-mingw32
jobs=${QUORVEL_JOBS:-$(nproc)}

apt_get() { apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 "$@"; }

# apt-get source needs deb-src lines: the same archive as the deb lines, in a file of our own.
have_sources() { apt-cache showsrc x264 2>/dev/null | grep -q '^Version:'; }
if ! have_sources; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-win32-deps: no deb-src lines for Debian's archive (run as root to add them)" >&2
    exit 1
  fi
  list=/etc/apt/sources.list.d/quorvel-deb-src.sources
  rm -f "$list" "${list%.sources}.list"  # ours, from a run before: made again below
  : >"$list.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$list" ] && continue
    # Only Debian's own archive: the CI machine reaches nothing else.
    grep -q 'deb.debian.org' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$list.new"
    echo >>"$list.new"
  done
  # The one-line form only where no deb822 file names the archive: apt refuses the same
  # archive named twice with different keys (a one-line entry has none).
  if [ ! -s "$list.new" ] && [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]].*deb\.debian\.org' /etc/apt/sources.list | sed 's/^deb[[:space:]]/deb-src /' \
      >"${list%.sources}.list.new" || true
    if [ -s "${list%.sources}.list.new" ]; then
      mv "${list%.sources}.list.new" "${list%.sources}.list"
    else
      rm -f "${list%.sources}.list.new"
    fi
  fi
  if [ -s "$list.new" ]; then mv "$list.new" "$list"; else rm -f "$list.new"; fi
  apt_get update -qq
  have_sources || { echo "build-win32-deps: apt-cache finds no source of x264" >&2; exit 1; }
fi

source_version() {
  apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}
x264_version=$(source_version x264)
ffmpeg_version=$(source_version ffmpeg)
script_hash=$(sha256sum "$0" | cut -c1-12)
key="x264-${x264_version//[:~+]/_}-ffmpeg-${ffmpeg_version//[:~+]/_}-$script_hash"
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache_root/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
# Downloaded and unpacked with Debian's patches applied; no build dependencies are needed for
# the parts built here.
apt_get source -qq "x264=$x264_version" >&2
apt_get source -qq "ffmpeg=$ffmpeg_version" >&2

(
  cd "$(find . -maxdepth 1 -type d -name 'x264-*' | head -n 1)"
  ./configure --prefix="$prefix" --host=$host --cross-prefix=$host- --enable-static --disable-cli \
    --enable-strip --bit-depth=8 --chroma-format=all
  make -j"$jobs"
  make install
) >&2

# The FFmpeg parts the platform layer reaches: the sound import (demuxers, decoders and
# parsers of the sound files it reads), the sound converter (PCM, AAC, ALAC, IMA 4:1
# encoders), the command-line tool's sound copy (the mov muxer, the file protocol) and the
# dialogs' preview (the H.264 decoder and swscale).
pcm="pcm_u8 pcm_s8 pcm_s16le pcm_s16be pcm_s24le pcm_s24be pcm_s32le pcm_s32be pcm_f32le pcm_f32be
  pcm_f64le pcm_f64be pcm_alaw pcm_mulaw"
decoders="mp3 mp3float mp2 mp2float aac aac_latm alac flac vorbis opus adpcm_ima_qt adpcm_ima_wav
  adpcm_ms h264 $pcm"
encoders="aac alac adpcm_ima_qt $pcm"
demuxers="mp3 aac wav aiff mov flac ogg caf au w64 loas"
parsers="aac aac_latm mpegaudio flac vorbis opus h264"
muxers="mov mp4 ipod"
bsfs="aac_adtstoasc"
enable=()
for d in $decoders; do enable+=("--enable-decoder=$d"); done
for e in $encoders; do enable+=("--enable-encoder=$e"); done
for d in $demuxers; do enable+=("--enable-demuxer=$d"); done
for p in $parsers; do enable+=("--enable-parser=$p"); done
for m in $muxers; do enable+=("--enable-muxer=$m"); done
for b in $bsfs; do enable+=("--enable-bsf=$b"); done
(
  cd "$(find . -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)"
  ./configure --prefix="$prefix" --enable-cross-compile --arch=x86 --target-os=mingw32 --cross-prefix=$host- \
    --pkg-config=pkg-config --enable-static --disable-shared --disable-programs --disable-doc \
    --disable-debug --disable-autodetect --enable-w32threads --disable-network --disable-everything \
    --disable-avdevice --disable-avfilter --disable-postproc --enable-swresample --enable-swscale \
    --enable-protocol=file "${enable[@]}"
  make -j"$jobs"
  make install
) >&2

cd /
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
