# Sourced by the shell tests: a peer program that is not installed skips the test on a
# developer's machine (exit 77, which ctest reports as skipped through SKIP_RETURN_CODE) and
# fails it in continuous integration (CI=true), where scripts/install-deps.sh has installed
# every peer. The C++ tests do the same with QUORVEL_PEER_MISSING (platform/testing/Peers.h).
#   peer_missing TEST REASON
peer_missing() {
  if [ "${CI:-}" = true ]; then
    echo "$1: $2 (CI=true: every peer must be installed)" >&2
    exit 1
  fi
  echo "$1: skipped: $2" >&2
  exit 77
}
