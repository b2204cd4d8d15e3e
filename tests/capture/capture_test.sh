#!/usr/bin/env bash
# quorvel capture against a real X server (Xvfb): a window of known colours, moved by
# xdotool while it is recorded. The movie's frames show the colours (within the coding's
# tolerance), the moves at the right distance in time, and the cursor drawn in.
set -euo pipefail
cli=$1
window_tool=$2
. "$(dirname "$0")/../support/peers.sh"
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || peer_missing capture_test "no Xvfb or xdotool"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-capture-test.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "capture_test: $*" >&2; exit 1; }

# A private server on a free display number.
Xvfb -displayfd 3 -screen 0 320x240x24 -br -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
[ -s "$dir/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(cat "$dir/display")

# Red on the left, blue on the right, 80x60 at (20,30).
"$window_tool" 80 60 20 30 0xff0000 0x0000ff >"$dir/window" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/window" ] && break; sleep 0.05; done
window=$(cat "$dir/window")
[ -n "$window" ] || fail "the colour window did not appear"
xdotool mousemove 280 200

"$cli" capture --fps 30 --seconds 4 --quality high "$dir/capture.mov" 2>"$dir/capture.log" &
capture=$!
sleep 1
xdotool windowmove "$window" 200 150
sleep 1.5
xdotool windowmove "$window" 100 150
wait "$capture" || { cat "$dir/capture.log"; fail "capture failed"; }
grep -q "frames in .*capture.mov, [0-9]* skipped" "$dir/capture.log" || { cat "$dir/capture.log"; fail "no summary line"; }

# Where the red and blue halves are in each frame, and when.
ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$dir/capture.mov" >"$dir/times"
ffmpeg -v error -i "$dir/capture.mov" -fps_mode passthrough -f rawvideo -pix_fmt rgb24 "$dir/frames.rgb"
python3 - "$dir/frames.rgb" "$dir/times" <<'PY' || fail "the frames do not show the window as it moved"
import sys
w, h = 320, 240
data = open(sys.argv[1], 'rb').read()
times = [float(t) for t in open(sys.argv[2]).read().split()]
size = w * h * 3
frames = [data[i * size:(i + 1) * size] for i in range(len(data) // size)]
assert len(frames) == len(times) and len(frames) > 90, (len(frames), len(times))
def pixel(f, x, y):
    o = (y * w + x) * 3
    return f[o:o + 3]
def near(p, want, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(p, want))
red, blue = (255, 0, 0), (0, 0, 255)
def place(f):
    # The window's halves' centres at each of its three places.
    for name, (x, y) in (('first', (20, 30)), ('second', (200, 150)), ('third', (100, 150))):
        if near(pixel(f, x + 20, y + 30), red) and near(pixel(f, x + 60, y + 30), blue):
            return name
    return None
places = [place(f) for f in frames]
assert places[0] == 'first', places[:5]
assert places[-1] == 'third', places[-5:]
assert None not in places, 'a frame without the window: %d' % places.index(None)
second = times[places.index('second')]
third = times[places.index('third')]
assert 0.5 <= second <= 1.6, second  # the capture starts a little after its process
assert abs((third - second) - 1.5) <= 0.3, third - second
# The cursor, a light shape on the black background near (280, 200).
bright = sum(1 for f in frames[-3:] for y in range(190, 215) for x in range(270, 295) if max(pixel(f, x, y)) > 128)
assert bright > 10, 'no cursor drawn'
PY

# A window alone: its own size, and Ctrl-C finishes the movie.
"$cli" capture --window "$window" --fps 30 "$dir/window.mov" 2>"$dir/window.log" &
capture=$!
sleep 1
kill -INT "$capture"
got=0; wait "$capture" || got=$?
[ "$got" = 130 ] || { cat "$dir/window.log"; fail "Ctrl-C: exit $got"; }
[ "$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$dir/window.mov")" = "80,60" ] \
  || fail "the window's size"
# The window going away ends the capture with the frames grabbed until then.
"$cli" capture --window "$window" --fps 30 "$dir/gone.mov" 2>"$dir/gone.log" &
capture=$!
sleep 1
kill "${pids[1]}"
got=0; wait "$capture" || got=$?
[ "$got" = 1 ] && grep -q "grabbing failed after [0-9]* frames" "$dir/gone.log" || { cat "$dir/gone.log"; fail "a window gone: exit $got"; }
[ "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$dir/gone.mov")" -gt 10 ] \
  || fail "a window gone: the frames grabbed were lost"
echo "capture_test: passed"
