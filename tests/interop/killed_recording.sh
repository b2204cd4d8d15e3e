# Sourced by the tests that need a recording interrupted for real: `quorvel record` fed in
# real time through a pipe, killed with SIGKILL once three fragments (a key frame each
# second) are in its file. Needs $cli, $dir, fail and top_level; sets $recording to the
# interrupted file, which is left where the recorder wrote it.
killed_recording() {
  ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 600 -f rawvideo -pix_fmt bgra - \
    >"$dir/in.bgra"
  mkfifo "$dir/pipe"
  (ffmpeg -v error -re -f rawvideo -pix_fmt bgra -s 160x120 -r 30 -i "$dir/in.bgra" -f rawvideo - 2>/dev/null \
    >"$dir/pipe" || true) &
  local producer=$!
  "$cli" record --quiet --size 160x120 --fps 30 --keyframes 30 "$dir/out.mov" <"$dir/pipe" &
  local pid=$!
  recording=
  for _ in $(seq 300); do
    recording=$(find "$dir" -maxdepth 1 -name '*.partial-*' | head -n 1)
    [ -n "$recording" ] && [ "$(top_level "$recording" moof)" -ge 3 ] && break
    sleep 0.1
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null && fail "the recorder ended before it was killed"
  kill "$producer" 2>/dev/null || true
  wait "$producer" 2>/dev/null || true
  [ -n "$recording" ] || fail "no recording file"
  [ "$(top_level "$recording" moof)" -ge 3 ] || fail "fewer than three fragments before the kill"
}
