#!/usr/bin/env bash
# Builds Quorvel and runs every test.
#   scripts/test.sh [--sanitize]   (--sanitize: AddressSanitizer + UndefinedBehaviorSanitizer build)
# The tests run with a temporary folder of their own (TMPDIR), which must be empty when they end:
# a test that leaves a file behind fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(bash "$here/scripts/build.sh" "$@" | tail -n 1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-tests.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
TMPDIR=$tmp ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" || status=$?
left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 2 | sort | head -20)
if [ -n "$left" ]; then
  printf 'test.sh: the tests left these in their temporary folder:\n%s\n' "$left" >&2
  [ $status -ne 0 ] || status=1
fi
exit $status
