#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with the names of a module definition.
set -euo pipefail
library=$1
def=$2
expected=$(awk '$2 ~ /^@[0-9]+$/ && $1 != "DllMain" {print $1}' "$def" | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from $def:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
count=$(echo "$actual" | wc -l)
[ "$count" -eq 21 ] || { echo "expected 21 exports, found $count"; exit 1; }
# The ordinals run 1..22 in alphabetical order of the 21 names, DllMain last.
ordered=$(awk '$2 ~ /^@[0-9]+$/ {sub("@","",$2); print $2, $1}' "$def" | sort -n | awk '{print $2}' | head -21)
[ "$ordered" = "$(echo "$expected" | LC_ALL=C sort)" ] || { echo "ordinals are not alphabetical"; exit 1; }
echo "21 exports match $def"
