#!/usr/bin/env bash
# quorvel capture against a real X server (Xvfb): a window of known colours, moved by
# xdotool while it is recorded. The movie's frames show the colours (within the coding's
# tolerance), the moves at the right distance in time, and the cursor drawn in; its frames
# lie on the grid of the frame rate, one for every slot. A window that goes partly off the
# screen or changes size goes on being recorded; one that goes away ends the recording.
set -euo pipefail
cli=$1
window_tool=$2
. "$(dirname "$0")/../support/peers.sh"
. "$(dirname "$0")/../support/xvfb.sh"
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
start_xvfb 320x240x24 -br
pids+=("$xvfb_pid")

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
assert len(frames) == len(times) == 120, (len(frames), len(times))
# A steady rate: frame i shows from slot i (thousandths of a second, rounded).
off_grid = [(i, t) for i, t in enumerate(times) if abs(t - round(i * 1000 / 30) / 1000) > 0.0015]
assert not off_grid, off_grid[:5]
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

# Grab times instead of the grid.
"$cli" capture --vfr --fps 30 --seconds 1 "$dir/vfr.mov" 2>"$dir/vfr.log" || { cat "$dir/vfr.log"; fail "--vfr failed"; }
ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$dir/vfr.mov" | python3 -c '
import sys
times = [float(t) for t in sys.stdin.read().split()]
assert len(times) > 20 and all(b > a for a, b in zip(times, times[1:])), times' || fail "--vfr: the frames' times"

# A full disk (here the file size limit, which the tool meets the same way) keeps the complete
# fragments under the partial name and says how to repair them; the repair makes a movie.
mkdir "$dir/full"
got=0
(cd "$dir/full" && ulimit -f 60 && exec "$cli" capture --fps 30 --seconds 6 --keyframes 1 --quality max --quiet \
  full.mov) 2>"$dir/full.log" || got=$?
[ "$got" = 1 ] && grep -q "no space left on the file system of .* after [0-9]* frames" "$dir/full.log" \
  || { cat "$dir/full.log"; fail "a full disk: exit $got"; }
partial=$(ls "$dir"/full/full.partial-*.mov) || fail "a full disk: no fragments kept"
grep -q "quorvel repair $partial full.mov$" "$dir/full.log" || { cat "$dir/full.log"; fail "a full disk: no repair line"; }
(cd "$dir/full" && "$cli" repair "$partial" full.mov) >"$dir/repair.log" 2>&1 || { cat "$dir/repair.log"; fail "repair"; }
[ "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
  "$dir/full/full.mov")" -gt 10 ] || fail "a full disk: the repaired movie lacks the frames"

# A window alone: its own size, followed off the screen and through a change of size, and
# Ctrl-C finishes the movie.
"$cli" capture --window "$window" --fps 30 "$dir/window.mov" 2>"$dir/window.log" &
capture=$!
sleep 1
xdotool windowmove "$window" -40 100
sleep 1
xdotool windowmove "$window" 20 30 windowsize "$window" 40 30
sleep 1
kill -INT "$capture" 2>/dev/null || true  # checked by its exit status below
got=0; wait "$capture" || got=$?
[ "$got" = 130 ] || { cat "$dir/window.log"; fail "Ctrl-C: exit $got"; }
[ "$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$dir/window.mov")" = "80,60" ] \
  || fail "the window's size"
ffmpeg -v error -i "$dir/window.mov" -fps_mode passthrough -f rawvideo -pix_fmt rgb24 "$dir/window.rgb"
python3 - "$dir/window.rgb" <<'PY' || fail "the window's frames do not show it off the screen and resized"
import sys
w, h = 80, 60
data = open(sys.argv[1], 'rb').read()
size = w * h * 3
frames = [data[i * size:(i + 1) * size] for i in range(len(data) // size)]
def colour(f, x, y):
    o = (y * w + x) * 3
    p = f[o:o + 3]
    for name, want in (('red', (255, 0, 0)), ('blue', (0, 0, 255)), ('black', (0, 0, 0))):
        if all(abs(a - b) <= 24 for a, b in zip(p, want)):
            return name
    return 'other'
# Points in the left and right halves' upper parts, and one below the resized window.
states = [(colour(f, 20, 15), colour(f, 60, 15), colour(f, 20, 45)) for f in frames]
whole, off_screen, resized = ('red', 'blue', 'red'), ('black', 'blue', 'black'), ('red', 'black', 'black')
seen = [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]
assert len(frames) > 60, len(frames)
assert seen in ([whole, off_screen, resized], [whole, off_screen, whole, resized]), seen
PY
xdotool windowsize "$window" 80 60
# The window going away ends the capture with the frames grabbed until then.
"$cli" capture --window "$window" --fps 30 "$dir/gone.mov" 2>"$dir/gone.log" &
capture=$!
sleep 1
kill "${pids[1]}"
got=0; wait "$capture" || got=$?
[ "$got" = 1 ] && grep -q "grabbing stopped after [0-9]* frames: the window is gone" "$dir/gone.log" || { cat "$dir/gone.log"; fail "a window gone: exit $got"; }
[ "$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$dir/gone.mov")" -gt 10 ] \
  || fail "a window gone: the frames grabbed were lost"
echo "capture_test: passed"
