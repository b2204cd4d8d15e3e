#!/usr/bin/env bash
# Keeps the media layer one-way: lists which folder of platform/ includes a header of which
# other folder, and (given the file CMake writes) which of their libraries links which, and
# fails when either graph has a loop.
#
#   scripts/check-rooms.sh [PLATFORM_DIR [LINKS_FILE]]
#
# Folders are the directories right under platform/ (tests excepted: they use the rooms, no
# room uses them); files directly in platform/ are the top, "platform". The public headers
# (platform/include) count as a folder of their own, except those the top implements.
# LINKS_FILE holds "target dependency" lines for the platform's libraries (written by
# platform/CMakeLists.txt at configure time).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
platform=${1:-$here/../platform}
links=${2:-}
platform=$(cd "$platform" && pwd)

# Public headers whose calls the top-level platform library implements.
top_headers=" platform/PlatformComponents.h "

rooms=()
for d in "$platform"/*/; do
  name=$(basename "$d")
  [[ $name == tests ]] && continue
  rooms+=("$name")
done
is_room() {
  local r
  for r in "${rooms[@]}"; do [[ $r == "$1" ]] && return 0; done
  return 1
}

# The folder of a header named in an include line of a file in folder $1, directory $2.
resolve() {
  local room=$1 dir=$2 header=$3 first=${3%%/*}
  if [[ $header == platform/* && -f $platform/include/$header ]]; then
    if [[ $top_headers == *" $header "* ]]; then echo platform; else echo include; fi
  elif [[ $header == */* ]] && is_room "$first" && [[ -e $platform/$header ]]; then
    echo "$first"
  elif [[ -e $dir/$header ]]; then
    # Beside the file, or reached with "../": the folder the header really lies in.
    local real
    real=$(realpath "$dir/$header")
    real=${real#"$platform"/}
    if [[ $real == */* ]]; then echo "${real%%/*}"; else echo platform; fi
  else
    # A bare name found through another folder's include directory (the core's internal
    # headers, for example): that folder, when exactly one holds it.
    local found=() r
    for r in "${rooms[@]}"; do
      [[ $r == "$room" ]] && continue
      [[ -n $(find "$platform/$r" -name "$(basename "$header")" -print -quit) ]] && found+=("$r")
    done
    if ((${#found[@]} == 1)); then echo "${found[0]}"; fi
  fi
}

include_edges=$(mktemp)
trap 'rm -f "$include_edges"' EXIT
while IFS= read -r file; do
  rel=${file#"$platform"/}
  if [[ $rel == */* ]]; then room=${rel%%/*}; else room=platform; fi
  [[ $room == tests ]] && continue
  while IFS= read -r header; do
    target=$(resolve "$room" "$(dirname "$file")" "$header")
    if [[ -n $target && $target != "$room" ]]; then echo "$room $target $rel $header"; fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$platform" \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -not -path "$platform/tests/*" | sort) \
  >"$include_edges"

status=0
# tsort names the members of a loop on its error output and fails.
check() {
  local what=$1 pairs=$2
  if ! out=$(tsort <<<"$pairs" 2>&1 >/dev/null); then
    echo "check-rooms: the $what between platform folders form a loop:" >&2
    echo "$out" | grep -v 'input contains a loop' | sed 's/^tsort: /  /' >&2
    status=1
    return 1
  fi
}

if [[ ! -s $include_edges ]]; then
  echo "check-rooms: no include between platform folders found under $platform" >&2
  exit 1
fi
echo "Includes between folders:"
awk '{n[$1 " -> " $2]++} END {for (k in n) printf "  %s (%d)\n", k, n[k]}' "$include_edges" | sort
if ! check includes "$(awk '{print $1, $2}' "$include_edges" | sort -u)"; then
  echo "The includes (folder, folder it includes, file, header):" >&2
  sort -u "$include_edges" | grep -v ' include ' | sed 's/^/  /' >&2
fi

if [[ -n $links ]]; then
  # A target's folder: quorvel_platform_<folder>[_suffix], quorvel_platform (the top), and
  # the start-up libraries built from core/QTML.cpp.
  folder_of() {
    case $1 in
      quorvel_platform) echo platform ;;
      quorvel_qtml | quorvel_qtml_seam) echo core ;;
      quorvel_platform_*)
        local rest=${1#quorvel_platform_}
        echo "${rest%%_*}"
        ;;
    esac
  }
  link_pairs=""
  echo "Links between folders (target -> dependency):"
  while read -r target dep; do
    from=$(folder_of "$target")
    to=$(folder_of "$dep")
    if [[ -n $from && -n $to && $from != "$to" ]]; then
      echo "  $target -> $dep"
      link_pairs+="$from $to"$'\n'
    fi
  done <"$links"
  if [[ -z $link_pairs ]]; then
    echo "check-rooms: no link between platform folders found in $links" >&2
    exit 1
  fi
  check links "$(sort -u <<<"$link_pairs")" || true
fi

exit "$status"
