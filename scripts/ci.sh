#!/usr/bin/env bash
# The continuous-integration checks, as named modes that also run alone.
#   scripts/ci.sh [MODE...]     (no mode: all of them, in this order)
#     format      whitespace and format of the files changed since BASE (see below)
#     whitespace  trailing blanks, tabs and the final newline of every tracked text file
#     test        the whole suite (scripts/test.sh)
#     sanitize    the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#     tsan        the session thread, the encode queue and the call guards under ThreadSanitizer
#     reference   the frame conversion and the chroma step built with their portable paths
#                 only (QUORVEL_REFERENCE_ONLY), with the conversion and codec tests
#     fuzz        each fuzzer of fuzz/ built with clang and libFuzzer (and ASan/UBSan), run
#                 for $QUORVEL_FUZZ_SECONDS (default 60) on its corpus
#     bench       one short run of every benchmark: fails on a crash, never on a figure
#     win32       Quorvel.dll cross-built for 32-bit Windows (scripts/build-win32.sh) and its
#                 tests under Wine, the Linux peers reading what it wrote
# BASE for the format gate: $QUORVEL_CI_BASE, else the merge base with main, else HEAD
# (then only changes not yet committed are checked).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

step() { printf '\n== ci: %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

mode_format() {
  step format
  # git clang-format comes with the test set's clang-format (the test mode needs the set anyway).
  bash scripts/install-deps.sh test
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
  bash scripts/install-deps.sh test >&2
  cmake -S "$here" -B "$dir" -G Ninja -DQUORVEL_WERROR=ON -DQUORVEL_REFERENCE_ONLY=ON -DQUORVEL_BENCHMARKS=OFF \
    -DQUORVEL_FUZZERS=OFF >/dev/null
  cmake --build "$dir" --target conversion_tests platform_codec_tests
  "$dir/tests/conversion/conversion_tests" --gtest_brief=1
  "$dir/platform/tests/codec/platform_codec_tests" --gtest_brief=1
}

# Every tracked text file, not only the lines a change touched: blanks at line ends, tabs,
# and a missing newline at the end. Files git calls binary (the fuzz corpora) are skipped.
mode_whitespace() {
  step whitespace
  local failed=0
  if git grep -I -n -E '[[:blank:]]+$' -- . >&2; then
    echo "whitespace: blanks at the end of the lines above" >&2
    failed=1
  fi
  if git grep -I -n $'\t' -- . >&2; then
    echo "whitespace: tabs on the lines above" >&2
    failed=1
  fi
  local count=0 f
  while IFS= read -r -d '' f; do
    count=$((count + 1))
    if [ "$(tail -c 1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
      echo "whitespace: $f: no newline at the end" >&2
      failed=1
    fi
  done < <(git grep -I -z -l -e '' -- .)
  [ $failed -eq 0 ] && echo "whitespace: $count tracked text files are clean"
  return $failed
}

# ThreadSanitizer over the tests whose code runs on more than one thread: the compression
# session (its session thread, the encode queue, the conversion crew, multi-pass), the call
# guards (one call inside the library at a time, refused calls from other threads) and the
# exports' call order, which drive the session through the library. No suppressions.
mode_tsan() {
  step tsan
  local dir=$here/build-tsan
  bash scripts/install-deps.sh >&2
  cmake -S "$here" -B "$dir" -G Ninja -DQUORVEL_WERROR=ON -DQUORVEL_TSAN=ON -DQUORVEL_BENCHMARKS=OFF \
    -DQUORVEL_FUZZERS=OFF >/dev/null
  cmake --build "$dir" --target platform_codec_tests frame_tests recording_tests
  # allocator_may_return_null: the tests that cap the address space expect a failed
  # allocation to return null, as the C library's allocator does, not to end the process.
  local options=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1
  local t
  for t in platform/tests/codec/platform_codec_tests tests/frame/frame_tests tests/recording/recording_tests; do
    TSAN_OPTIONS=${TSAN_OPTIONS:-$options} "$dir/$t" --gtest_brief=1
  done
}

# Each fuzzer for QUORVEL_FUZZ_SECONDS (default 60) on its corpus and regressions. New inputs
# go to a scratch folder in the build tree, never into fuzz/; an input that crashes a fuzzer
# is kept in build-fuzz/artifacts/ (add it to regressions/ once the fault is fixed).
mode_fuzz() {
  step fuzz
  local dir=$here/build-fuzz
  local seconds=${QUORVEL_FUZZ_SECONDS:-60}
  # target, and its folder under fuzz/
  local fuzzers=(movie_reader_fuzzer:movie movie_copy_fuzzer:movie sound_import_fuzzer:sound
    sound_converter_fuzzer:soundconverter)
  bash scripts/install-deps.sh >&2
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_WERROR=ON \
    -DQUORVEL_SANITIZE=ON -DQUORVEL_LIBFUZZER=ON -DQUORVEL_BENCHMARKS=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir" --target "${fuzzers[@]%%:*}"
  mkdir -p "$dir/artifacts"
  local entry name folder src inputs dict f
  for entry in "${fuzzers[@]}"; do
    name=${entry%%:*}
    folder=${entry#*:}
    src=$here/fuzz/$folder
    rm -rf "$dir/fuzz-scratch/$name"
    mkdir -p "$dir/fuzz-scratch/$name"
    inputs=("$src/corpus")
    [ -d "$src/regressions" ] && inputs+=("$src/regressions")
    dict=()
    for f in "$src"/*.dict; do [ -f "$f" ] && dict=(-dict="$f"); done
    if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
      "$dir/fuzz/$folder/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$name-" "${dict[@]}" "$dir/fuzz-scratch/$name" "${inputs[@]}" \
      >"$dir/fuzz-scratch/$name.log" 2>&1; then
      tail -n 60 "$dir/fuzz-scratch/$name.log" >&2
      echo "fuzz: $name failed; its input is in $dir/artifacts/" >&2
      return 1
    fi
    echo "fuzz: $name: $(grep -m1 '^stat::number_of_executed_units' "$dir/fuzz-scratch/$name.log" | awk '{print $2}') runs in ${seconds} s"
  done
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
  RUNS=2 LONGEST=2 quietly bash bench/recording/kill_loss.sh "$build_dir"
  echo "bench: kill_loss.sh ran"
  SIZES=160x120 CONTENTS="natural game" CORES="2 all" FRAMES=4 REPEATS=1 quietly bash bench/compare.sh "$build_dir"
  echo "bench: compare.sh ran"
  MEGABYTES=5 MINUTES=1 RUNS=1 quietly bash bench/finishing/finish_bench.sh "$build_dir"
  echo "bench: finish_bench.sh ran"
  MINUTES=1 REPEATS=1 quietly bash bench/sound/import_bench.sh "$build_dir"
  echo "bench: import_bench.sh ran"
  MINUTES=1 quietly bash bench/sound/sound_bench.sh "$build_dir"
  echo "bench: sound_bench.sh ran"
}

# The Windows build and its tests under Wine: build-win32.sh installs the win32 set, builds
# (or takes from its cache) libx264 and FFmpeg for Windows, builds and checks Quorvel.dll;
# ctest then runs the tests through Wine, the wine fixture starting one persistent wineserver
# for all of them (in a prefix under the build folder); each test program is one ctest test.
mode_win32() {
  step win32
  local dir
  dir=$(bash scripts/build-win32.sh | tail -n 1)
  local jobs=${QUORVEL_CI_JOBS:-$(nproc)}
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 1800
}

modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(format whitespace test sanitize tsan reference fuzz bench win32)
for m in "${modes[@]}"; do
  case "$m" in
    format | whitespace | test | sanitize | tsan | reference | fuzz | bench | win32) "mode_$m" ;;
    *) echo "ci: unknown mode $m (format, whitespace, test, sanitize, tsan, reference, fuzz, bench, win32)" >&2; exit 2 ;;
  esac
done
echo "ci: ${modes[*]}: passed"
