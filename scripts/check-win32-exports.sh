#!/usr/bin/env bash
# Checks the Windows build in BUILD_DIR: Quorvel.dll exports exactly the names and ordinals of
# exports/quorvel.def, imports only system DLLs (no compiler runtime to ship), and the import
# library gives hosts the __stdcall names of exports/quorvel-stdcall.def, whose byte counts
# are those of the library's own symbols.
#   scripts/check-win32-exports.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dll=$build/bin/Quorvel.dll
implib=$build/libQuorvel.dll.a
objdump=i686-w64-mingw32-objdump
nm=i686-w64-mingw32-nm
failed=0
fail() {
  echo "check-win32-exports: $*" >&2
  failed=1
}

# Ordinal and name of every entry of the module definitions.
expected=$(awk '$2 ~ /^@[0-9]+$/ { sub("@", "", $2); print $2, $1 }' "$here/exports/quorvel.def" | sort -n)
[ "$(echo "$expected" | wc -l)" -eq 22 ] || fail "exports/quorvel.def does not list 22 exports"
decorated=$(awk '$2 ~ /^@[0-9]+$/ { sub("@", "", $2); print $2, $1 }' "$here/exports/quorvel-stdcall.def" | sort -n)
[ "$(echo "$decorated" | sed 's/@[0-9]*$//')" = "$expected" ] ||
  fail "exports/quorvel-stdcall.def does not list the names and ordinals of exports/quorvel.def"

# The DLL's export table: "[ i] Name" lines, i counted from the ordinal base.
dump=$($objdump -p "$dll")
base=$(echo "$dump" | sed -n 's/.*Ordinal Base \([0-9]*\).*/\1/p' | head -n 1)
actual=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' | awk -v base="$base" '{ print $1 + base, $2 }' | sort -n)
if [ "$actual" != "$expected" ]; then
  fail "the exports of $dll differ from exports/quorvel.def:"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

# Imports: system DLLs only.
allowed='^(kernel32|msvcrt|bcrypt|user32|gdi32|advapi32|ole32|comctl32|comdlg32|shell32)\.dll$'
imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
while read -r name; do
  [ -n "$name" ] || continue
  echo "$name" | tr 'A-Z' 'a-z' | grep -Eq "$allowed" || fail "$dll imports $name, which is not a system DLL"
done <<<"$imports"

# The byte counts of the decorated names: the library's own symbols (_Name@bytes) as the
# compiler made them.
objects=$(find "$build/src/CMakeFiles/quorvel_parts.dir" -name '*.obj')
defined=$($nm --defined-only $objects 2>/dev/null | awk '$2 == "T" && $3 ~ /^_[A-Za-z0-9]+@[0-9]+$/ { print substr($3, 2) }' | sort -u)
while read -r _ name; do
  echo "$defined" | grep -qx "$name" || fail "the library defines no __stdcall $name (exports/quorvel-stdcall.def)"
done <<<"$decorated"
# The import library: what a host compiled with include/quorvel.h links against.
symbols=$($nm "$implib" | awk '$2 == "T" { print $3 }' | sort -u)
while read -r _ name; do
  echo "$symbols" | grep -qx "_$name" || fail "$implib gives no _$name"
done <<<"$decorated"

[ $failed -eq 0 ] || exit 1
echo "Quorvel.dll: 22 exports with their ordinals; imports $(echo $imports | tr ' ' ','); import library matches"
