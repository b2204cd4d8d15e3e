#!/usr/bin/env bash
# Writes the seed corpus of the sound import fuzz target: short sounds in each format the importer
# handles (a few KB each), made by ffmpeg.   fuzz/sound/make_corpus.sh [DIR]
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)/corpus}
mkdir -p "$out"
tone() { echo "-f lavfi -i aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=$1:d=$2"; }
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
ff $(tone 8000 0.3) -c:a libmp3lame -b:a 8k -ac 1 "$out/lame_mono8k.mp3"
ff $(tone 44100 0.15) -c:a libmp3lame -q:a 6 -id3v2_version 3 -write_id3v1 1 -metadata title=t "$out/vbr_id3.mp3"
ff $(tone 22050 0.2) -c:a libmp3lame -b:a 32k -write_xing 0 "$out/no_xing.mp3"
ff $(tone 16000 0.2) -c:a aac -b:a 24k -ac 1 -f adts "$out/mono.aac"
ff $(tone 8000 0.05) -c:a pcm_s16le "$out/s16.wav"
ff $(tone 8000 0.05) -c:a pcm_s24be "$out/s24.aiff"
ff $(tone 8000 0.05) -c:a pcm_f32le -ac 1 "$out/f32.wav"
ff $(tone 96000 0.01) -c:a pcm_s16le "$out/hi.wav"
ff $(tone 8000 0.05) -c:a pcm_alaw -ac 1 "$out/alaw.wav"
ff $(tone 8000 0.05) -c:a pcm_u8 "$out/u8.wav"
ff $(tone 8000 0.1) -c:a adpcm_ima_qt "$out/ima4.aiff"
ff $(tone 8000 0.1) -c:a adpcm_ima_wav "$out/ima.wav"
ff $(tone 8000 0.1) -c:a flac -sample_fmt s16 "$out/s16.flac"
ff $(tone 48000 0.1) -c:a libopus -b:a 16k -ac 1 "$out/mono.opus"
