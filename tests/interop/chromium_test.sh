#!/usr/bin/env bash
# Chromium plays what we write: a finished recording (every frame, its duration), a recording
# killed with SIGKILL (the frames of its complete fragments, as ffprobe counts them, and their
# duration) and the same recording cut at a fragment boundary and inside a fragment. Chromium
# runs headless on a local page (file://, nothing served) that plays the movie muted at a high
# rate and logs the decoded frame count, the duration and any error code on the console.
# Exits 77 (skipped) when chromium is missing or cannot play H.264 at all.
set -euo pipefail
shopt -s inherit_errexit
cli=$1
movdump=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-chromium-test.XXXXXX")
# Chromium keeps folders of its own in TMPDIR (org.chromium.Chromium.*): here, they go with $dir.
export TMPDIR=$dir/tmp
mkdir "$TMPDIR"
browser=
cleanup() {
  if [ -n "$browser" ]; then
    kill "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "chromium_test: $*" >&2; exit 1; }
skip() { echo "chromium_test: skipped: $*" >&2; exit 77; }
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
top_level() { "$movdump" "$1" | grep -c "^$2 " || true; }
. "$(dirname "$0")/killed_recording.sh"
. "$(dirname "$0")/../support/peers.sh"

command -v chromium >/dev/null || peer_missing chromium_test "no chromium on PATH"

cat >"$dir/play.html" <<'EOF'
<!doctype html>
<html><body><video id="v" muted></video><script>
// Plays the movie named after '#' to its end and logs one line, naming the movie:
// "RESULT NAME ended FRAMES DURATION" or "RESULT NAME error CODE MESSAGE".
const v = document.getElementById('v');
let done = false;
const src = decodeURIComponent(location.hash.slice(1));
const name = src.slice(src.lastIndexOf('/') + 1);
function report(s) { if (!done) { done = true; console.log('RESULT ' + name + ' ' + s); } }
v.onerror = () => report('error ' + (v.error ? v.error.code + ' ' + v.error.message : '0'));
v.onended = () => report('ended ' + v.getVideoPlaybackQuality().totalVideoFrames + ' ' + v.duration);
v.onloadedmetadata = () => { v.playbackRate = 4; };
v.src = src;
v.play().catch(e => { if (!v.error) report('error 0 play: ' + e); });
</script></body></html>
EOF

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --allow-file-access-from-files
  --autoplay-policy=no-user-gesture-required --enable-logging=stderr --v=0)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)

# Plays $1 in Chromium and prints what the page logged for it ("ended FRAMES DURATION" or
# "error CODE MESSAGE"). Each browser has its own profile and log, and the line must name the
# movie: a browser still ending from the call before cannot answer for this one. A browser
# that logs nothing within 40 s (it did not start, the page never loaded) is started again,
# twice at most.
play() {
  local movie=$1 name attempt log line
  name=$(basename "$movie")
  for attempt in 1 2 3; do
    log=$(mktemp "$dir/chromium-$name.XXXXXX")
    timeout 60 chromium "${flags[@]}" --user-data-dir="$(mktemp -d "$dir/profile.XXXXXX")" \
      "file://$dir/play.html#file://$movie" >/dev/null 2>"$log" &
    browser=$!
    line=
    for _ in $(seq 400); do
      line=$(grep -o "\"RESULT $name [^\"]*\"" "$log" | head -n 1 || true)
      [ -n "$line" ] && break
      kill -0 "$browser" 2>/dev/null || break
      sleep 0.1
    done
    kill "$browser" 2>/dev/null || true
    wait "$browser" 2>/dev/null || true
    browser=
    if [ -n "$line" ]; then
      line=${line#\"RESULT "$name" }
      echo "${line%\"}"
      return 0
    fi
  done
  grep -v -i 'dbus' "$log" | tail -n 20 >&2
  fail "chromium logged no result for $movie"
}
# Checks that Chromium played $1 to its end with $2 frames, and gives it the duration of $2
# frames at 30 per second.
played() {
  local movie=$1 want=$2 got duration
  got=$(play "$movie")
  case $got in
    "ended $want "*) ;;
    *) fail "$(basename "$movie"): chromium says '$got', want $want frames" ;;
  esac
  duration=${got#ended "$want" }
  awk -v d="$duration" -v n="$want" 'BEGIN { exit !(d > n / 30 - 0.01 && d < n / 30 + 0.01) }' ||
    fail "$(basename "$movie"): duration $duration, want $want frames at 30 per second"
  echo "$got"
}

# H.264 at all: a movie ffmpeg writes with libx264. If this does not play, Chromium lacks the codec.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 -pix_fmt yuv420p "$dir/x264.mp4"
got=$(play "$dir/x264.mp4")
case $got in
  "ended 30 "*) ;;
  error*) skip "chromium cannot play the H.264 movie ffmpeg writes ($got)" ;;
  *) fail "x264.mp4: chromium says '$got', want 30 frames" ;;
esac

# A finished recording: 90 frames, 3 seconds.
ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 90 -f rawvideo -pix_fmt bgra - |
  "$cli" record --quiet --size 320x240 --fps 30 "$dir/finished.mov" || fail "recording failed"
[ "$(top_level "$dir/finished.mov" moov)" = 1 ] && [ "$(top_level "$dir/finished.mov" moof)" = 0 ] ||
  fail "the finished recording is not one plain movie"
got=$(played "$dir/finished.mov" 90)

# A recording killed for real (killed_recording.sh).
killed_recording
cp "$recording" "$dir/killed.mov"
want=$(frames "$dir/killed.mov")
[ "$want" -ge 90 ] || fail "only $want frames in the interrupted recording"
killed=$(played "$dir/killed.mov" "$want")

# The same recording cut at the end of its second fragment, and in the middle of the media of
# its third (whose fragment header is not written yet): the frames of two fragments either way.
ends=$("$movdump" "$dir/killed.mov" | awk '$1 == "moof" { n++; if (n <= 3) print $3 + $5 }' | tr '\n' ' ')
read -r _ cut_at third_end <<<"$ends"
head -c "$cut_at" "$dir/killed.mov" >"$dir/cut.mov"
head -c $((cut_at + (third_end - cut_at) / 2)) "$dir/killed.mov" >"$dir/cut-mid.mov"
want_cut=$(frames "$dir/cut.mov")
[ "$want_cut" -lt "$want" ] || fail "the cut file holds every frame"
[ "$(frames "$dir/cut-mid.mov")" = "$want_cut" ] || fail "ffprobe: $(frames "$dir/cut-mid.mov") frames cut mid-fragment"
cut=$(played "$dir/cut.mov" "$want_cut")
cut_mid=$(played "$dir/cut-mid.mov" "$want_cut")
echo "chromium_test: finished: $got; killed (ffprobe $want frames): $killed;" \
  "cut (ffprobe $want_cut frames): $cut; cut mid-fragment: $cut_mid"
