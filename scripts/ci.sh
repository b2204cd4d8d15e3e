#!/usr/bin/env bash
# The continuous-integration checks, as named modes that also run alone.
#   scripts/ci.sh [MODE...]     (no mode: all of them, in this order)
#     format      whitespace and format of the files changed since BASE (see below)
#     test        the whole suite (scripts/test.sh)
#     sanitize    the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#     reference   the frame conversion built with its portable table path only
#                 (QUORVEL_REFERENCE_ONLY), with the conversion tests
#     bench       one short run of every benchmark: fails on a crash, never on a figure
# BASE for the format gate: $QUORVEL_CI_BASE, else the merge base with main, else HEAD
# (then only changes not yet committed are checked).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

step() { printf '\n== ci: %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

mode_format() {
  step format
  local base=${QUORVEL_CI_BASE:-}
  if [ -z "$base" ]; then
    base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
  fi
  local failed=0
  mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- | sort -u)
  # Blanks at line ends and spaces before tabs on the lines changed.
  if ! git diff --check "$base" -- >&2; then
    echo "format: trailing blanks on changed lines" >&2
    failed=1
  fi
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    # Text files only: those git does not call binary.
    if git diff --numstat "$base" -- "$f" | grep -q '^-'; then continue; fi
    if [ -s "$f" ] && [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
      echo "format: $f: no newline at the end" >&2
      failed=1
    fi
    if git diff -U0 "$base" -- "$f" | grep -n $'^+.*\t' | grep -v '^[0-9]*:+++' >/dev/null; then
      echo "format: $f: tab on a changed line" >&2
      failed=1
    fi
  done
  # clang-format on the changed lines of C and C++ files.
  local formatted
  formatted=$(git clang-format --quiet --diff --extensions c,cc,cpp,h,hpp "$base" -- 2>&1 || true)
  if [ -n "$formatted" ] && [ "$formatted" != "no modified files to format" ]; then
    echo "$formatted" >&2
    echo "format: changed lines differ from clang-format (see the diff above)" >&2
    failed=1
  fi
  [ $failed -eq 0 ] && echo "format: ${#files[@]} changed files since $(git rev-parse --short "$base") are clean"
  return $failed
}

mode_test() {
  step test
  bash scripts/test.sh
}

mode_sanitize() {
  step sanitize
  bash scripts/test.sh --sanitize
}

mode_reference() {
  step reference
  local dir=$here/build-reference
  bash scripts/install-deps.sh >&2
  cmake -S "$here" -B "$dir" -G Ninja -DQUORVEL_WERROR=ON -DQUORVEL_REFERENCE_ONLY=ON -DQUORVEL_BENCHMARKS=OFF \
    -DQUORVEL_FUZZERS=OFF >/dev/null
  cmake --build "$dir" --target conversion_tests
  "$dir/tests/conversion/conversion_tests" --gtest_brief=1
}

# Runs a command with its output kept aside, shown only when it fails.
quietly() {
  local log
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    rm -f "$log"
  else
    local rc=$?
    cat "$log" >&2
    rm -f "$log"
    return $rc
  fi
}

mode_bench() {
  step bench
  local build_dir
  build_dir=$(bash scripts/build.sh | tail -n 1)
  quietly "$build_dir/bench/conversion/conversion_bench" --benchmark_min_time=0.001
  echo "bench: conversion_bench ran"
  quietly "$build_dir/bench/session/session_bench" --frames=3 --rounds=1 --benchmark_min_time=0.001
  echo "bench: session_bench ran"
  FRAMES=5 MEMORY_SECONDS=1 quietly bash bench/recording/record_bench.sh "$build_dir"
  echo "bench: record_bench.sh ran"
  SIZES=160x120 CONTENTS="natural game" CORES="2 all" FRAMES=4 REPEATS=1 quietly bash bench/compare.sh "$build_dir"
  echo "bench: compare.sh ran"
  MEGABYTES=5 MINUTES=1 RUNS=1 quietly bash bench/finishing/finish_bench.sh "$build_dir"
  echo "bench: finish_bench.sh ran"
  MINUTES=1 REPEATS=1 quietly bash bench/sound/import_bench.sh "$build_dir"
  echo "bench: import_bench.sh ran"
  MINUTES=1 quietly bash bench/sound/sound_bench.sh "$build_dir"
  echo "bench: sound_bench.sh ran"
}

modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(format test sanitize reference bench)
for m in "${modes[@]}"; do
  case "$m" in
    format | test | sanitize | reference | bench) "mode_$m" ;;
    *) echo "ci: unknown mode $m (format, test, sanitize, reference, bench)" >&2; exit 2 ;;
  esac
done
echo "ci: ${modes[*]}: passed"
