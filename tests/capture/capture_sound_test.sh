#!/usr/bin/env bash
# quorvel capture's sound: a private PulseAudio server with a null output plays a known
# tone while the screen of a private Xvfb is recorded; the movie carries it as AAC, at the
# time it was played, at the loudness it had (the desktop's sound taken once, not twice,
# when the default input is that same sound), for as long as the picture, also after
# Ctrl-C; and a flash and a click made at the same moment land within 10 ms of each other
# (beyond the frame grid's step). Without a server, asking for sound is refused before anything is recorded. The
# library itself links no sound server client: only the CLI does.
set -euo pipefail
cli=$1
library=$2
flash_click=$3
. "$(dirname "$0")/../support/peers.sh"
. "$(dirname "$0")/../support/xvfb.sh"
if readelf -d "$library" | grep NEEDED | grep -qi pulse; then echo "capture_sound_test: $library links PulseAudio" >&2; exit 1; fi
for tool in Xvfb pulseaudio paplay pactl ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || peer_missing capture_sound_test "no $tool"
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-capture-sound.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "capture_sound_test: $*" >&2; exit 1; }

# The server's sockets, cookie and state stay in the test's folder.
mkdir -p "$dir/run" "$dir/home"
export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home
unset PULSE_SERVER

start_xvfb 160x120x24
pids+=("$xvfb_pid")

# No server yet: refused, nothing written.
got=0; "$cli" capture --audio-source monitor --seconds 1 "$dir/none.mov" 2>"$dir/none.log" || got=$?
[ "$got" = 1 ] && grep -q "no sound to record: no PulseAudio server" "$dir/none.log" && [ ! -e "$dir/none.mov" ] \
  || { cat "$dir/none.log"; fail "without a server: exit $got"; }

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -L module-native-protocol-unix -L "module-null-sink sink_name=capture_test" >"$dir/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { cat "$dir/pulse.log"; fail "pulseaudio did not start"; }

# A second of 1000 Hz at an eighth of full scale.
ffmpeg -v error -f lavfi -i "sine=frequency=1000:duration=1" -ac 2 -ar 48000 -c:a pcm_s16le "$dir/tone.wav"

# The tone played about a second in; stopped by Ctrl-C about three seconds in.
"$cli" capture --audio-source default --fps 30 "$dir/cap.mov" 2>"$dir/cap.log" &
capture=$!
sleep 1
paplay "$dir/tone.wav"
sleep 1
kill -INT "$capture"
got=0; wait "$capture" || got=$?
[ "$got" = 130 ] || { cat "$dir/cap.log"; fail "Ctrl-C: exit $got"; }

ffprobe -v error -show_entries stream=codec_type,codec_name,duration -of csv=p=0 "$dir/cap.mov" >"$dir/streams"
grep -q "^h264,video," "$dir/streams" && grep -q "^aac,audio," "$dir/streams" || { cat "$dir/streams"; fail "no AAC sound track"; }
ffmpeg -v error -i "$dir/cap.mov" -map 0:a -f s16le -ac 1 -ar 48000 "$dir/sound.raw"
ffmpeg -v error -i "$dir/tone.wav" -f s16le -ac 1 -ar 48000 "$dir/tone.raw"
python3 - "$dir/sound.raw" "$dir/streams" "$dir/tone.raw" <<'PY' || fail "the tone is not in the movie as it was played"
import array, math, sys
samples = array.array('h', open(sys.argv[1], 'rb').read())
rate, block = 48000, 480
streams = dict(line.split(',')[1:] for line in open(sys.argv[2]).read().split())
video, audio = float(streams['video']), float(streams['audio'])
assert abs(video - audio) <= 0.05, (video, audio)
rms = [math.sqrt(sum(x * x for x in samples[i:i + block]) / block) for i in range(0, len(samples) - block, block)]
loud = [i for i, r in enumerate(rms) if r > 1000]
assert loud, 'no tone'
start, end = loud[0] * block / rate, (loud[-1] + 1) * block / rate
assert 0.5 <= start <= 2.0 and abs((end - start) - 1.0) <= 0.05, (start, end)
# As loud as the tone played: taken once (mixing the monitor in twice doubles it).
def level(s):
    return math.sqrt(sum(x * x for x in s) / len(s))
middle = samples[int((start + 0.2) * rate):int((end - 0.2) * rate)]
played = level(array.array('h', open(sys.argv[3], 'rb').read()))
assert abs(level(middle) - played) <= 0.15 * played, (level(middle), played)
crossings = sum(1 for a, b in zip(middle, middle[1:]) if a < 0 <= b)
assert abs(crossings / (len(middle) / rate) - 1000) <= 10, crossings
PY
# A flash and a click at the same moment, at 100 frames per second: the flash is in the
# first frame after it, so the click comes at most one frame (10 ms) before it, within 10 ms.
# The flash is drawn by another program on a shared X server: a machine under load can delay
# it past the click. Three tries: an offset of the recorder's own shows in every one.
sync_once() {
  "$flash_click" 160 120 1.5 >"$dir/flash.out" 2>&1 &
  local drawer=$!
  pids+=($drawer)
  for _ in $(seq 100); do [ -s "$dir/flash.out" ] && break; sleep 0.05; done
  grep -q ready "$dir/flash.out" || { cat "$dir/flash.out"; fail "flash_click did not start"; }
  "$cli" capture -y --audio-source monitor --no-cursor --fps 100 --seconds 3 "$dir/sync.mov" 2>"$dir/sync.log" \
    || { cat "$dir/sync.log"; fail "the flash and click capture failed"; }
  wait "$drawer" 2>/dev/null || true
  ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$dir/sync.mov" >"$dir/sync.times"
  ffmpeg -v error -y -i "$dir/sync.mov" -fps_mode passthrough -f rawvideo -pix_fmt gray "$dir/sync.gray"
  ffmpeg -v error -y -i "$dir/sync.mov" -map 0:a -f s16le -ac 1 -ar 48000 "$dir/sync.raw"
  python3 - "$dir/sync.times" "$dir/sync.gray" "$dir/sync.raw" <<'PY'
import array, sys
w, h = 160, 120
times = [float(t) for t in open(sys.argv[1]).read().split()]
grey = open(sys.argv[2], 'rb').read()
flash = next(times[i] for i in range(len(times)) if grey[i * w * h + 60 * w + 80] > 128)
samples = array.array('h', open(sys.argv[3], 'rb').read())
click = next(i for i, x in enumerate(samples) if abs(x) > 6000) / 48000
assert -0.020 <= click - flash <= 0.010, ('click %.4f s, flash %.4f s' % (click, flash))
PY
}
synced=0
for try in 1 2 3; do
  if sync_once; then synced=1; break; fi
  echo "capture_sound_test: flash and click apart in try $try" >&2
done
[ $synced -eq 1 ] || fail "the flash and the click are apart in three tries"
echo "capture_sound_test: passed"
