#!/usr/bin/env bash
# Installs into a temporary prefix and uses it as a user would, with no LD_LIBRARY_PATH:
# bin/quorvel runs, and examples/record.c builds and runs both through pkg-config and
# through the CMake package; the movies it writes are read by ffprobe.
set -euo pipefail
build=$1
source=$2
cc=$3
extra_flags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
frames() { ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$1"; }

"$prefix/bin/quorvel" --version | grep -q '^quorvel ' || fail "the installed quorvel does not run"
"$prefix/bin/quorvel" demo "$work/demo.mov" 2>/dev/null || fail "the installed quorvel cannot record"
[ "$(frames "$work/demo.mov")" = 150 ] || fail "the installed demo"

# pkg-config, from the prefix's own folder.
pc=$(find "$prefix" -name quorvel.pc)
[ -n "$pc" ] || fail "no quorvel.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $extra_flags -o "$work/record-pc" "$source/examples/record.c" \
  $(pkg-config --cflags --libs quorvel) || fail "examples/record.c does not build through pkg-config"
"$work/record-pc" "$work/pc.mov" >/dev/null || fail "the pkg-config build does not run"
[ "$(frames "$work/pc.mov")" = 90 ] || fail "the pkg-config build's movie"
"$work/record-pc" "$work/pc2.mov" --multipass >/dev/null || fail "the example's multi-pass recording failed"

# The CMake package.
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DEXAMPLE_SOURCE="$source/examples/record.c" -DEXTRA_FLAGS="$extra_flags" >/dev/null \
  || fail "find_package(Quorvel) failed"
cmake --build "$work/consumer" >/dev/null || fail "the CMake consumer does not build"
"$work/consumer/record" "$work/cmake.mov" >/dev/null || fail "the CMake consumer does not run"
[ "$(frames "$work/cmake.mov")" = 90 ] || fail "the CMake consumer's movie"

# The installed tree does not depend on the build tree.
if readelf -d "$prefix/bin/quorvel" | grep -q "$build"; then fail "bin/quorvel points into the build tree"; fi
readelf -d "$prefix/bin/quorvel" | grep -q 'ORIGIN' || fail "bin/quorvel has no relative run path"
echo "install_test: passed"
