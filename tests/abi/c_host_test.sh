#!/usr/bin/env bash
# Installs the library into a private prefix, builds a C host against the installed header
# through pkg-config, and runs it.
set -euo pipefail
build=$1
prefix=$2
source=$3
cc=$4
extra_flags=${5:-}
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name quorvel.pc -printf '%h\n' | head -1)
export PKG_CONFIG_PATH="$libdir"
flags=$(pkg-config --cflags --libs quorvel)
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $extra_flags -o "$prefix/c_host" "$source" $flags
LD_LIBRARY_PATH="$(dirname "$libdir")" "$prefix/c_host" "$prefix"
