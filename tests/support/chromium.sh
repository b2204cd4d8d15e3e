# Plays movies in headless Chromium, for the tests that check what we write: `play MOVIE`
# prints what the page logged ("ended FRAMES DURATION" or "error CODE MESSAGE"), `played MOVIE
# FRAMES` checks that it played to its end with FRAMES frames lasting FRAMES / 30 seconds.
# Sourced by a test that has set `dir` (a folder of its own, removed by the test), `browser`
# (empty; its cleanup kills a browser still named there) and a `fail` function. The page is
# local (file://, nothing served) and plays the movie muted at a high rate.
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
