# Sourced by the shell tests that need an X server: a private Xvfb on a display number it
# picks itself (-displayfd), its messages in the test's folder. Needs $dir and fail; sets
# $xvfb_pid (the test's cleanup ends it) and DISPLAY.
#   start_xvfb SCREEN [XVFB_ARGUMENTS...]   (SCREEN: width x height x depth, e.g. 320x240x24)
start_xvfb() {
  local screen=$1
  shift
  Xvfb -displayfd 3 -screen 0 "$screen" "$@" -nolisten tcp 3>"$dir/display" 2>>"$dir/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 300); do [ -s "$dir/display" ] && break; sleep 0.05; done
  [ -s "$dir/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$dir/display")"
}
