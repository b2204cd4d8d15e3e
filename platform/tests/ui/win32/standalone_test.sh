#!/usr/bin/env bash
# Builds the dialog test host for Windows straight from the dialogs' sources with mingw-w64
# (no cross-built encoder: the host's stand-in preview keeps fewer bits of each colour the
# lower the quality) and runs win32_dialogs_test.sh on it under Wine.
#   standalone_test.sh SOURCE_DIR
# Skipped (77) when the compiler, wine, Xvfb or xdotool is missing: this build does not
# need them, the Windows build's own run of the test does.
set -euo pipefail
src=$1
cxx=i686-w64-mingw32-g++-posix
for program in "$cxx" wine Xvfb xdotool; do
  if ! command -v "$program" >/dev/null; then
    echo "win32_dialogs_standalone: skipped: $program missing" >&2
    exit 77
  fi
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -DQUORVEL_STANDIN_PREVIEW -D_WIN32_WINNT=0x0601 \
  -I"$src/platform/include" -I"$src/platform" -I"$src/tools/dialogs" -I"$src/src" \
  "$src/platform/tests/ui/win32/DialogHostProgram.cpp" "$src/platform/ui/win32/NativeDialogs.cpp" \
  "$src/platform/ui/win32/DialogHostWin32.cpp" "$src/platform/ui/win32/GdiWin32.cpp" \
  "$src/platform/ui/DialogChoices.cpp" "$src/platform/ui/ImageChoice.cpp" "$src/src/settings/TVLBitmap.cpp" \
  -static -lcomctl32 -lgdi32 -luser32 -o "$dir/dialog-host.exe"
status=0
"$(dirname "$0")/win32_dialogs_test.sh" "$dir/dialog-host.exe" wine || status=$?
exit "$status"
