#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# The tests start servers on the fixed port 20051: as root they run in a private network
# namespace with a loopback of its own, so whatever else listens on the host does not matter.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_TEST_BUILD_DIR:-build-test}
jobs=${QM_JOBS:-$(nproc)}
if [[ ${QM_TEST_IN_NETNS:-} != 1 ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  if unshare -n true 2>/dev/null; then
    exec unshare -n env QM_TEST_IN_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
  fi
  echo "test.sh: no private network namespace (not root?): tests share the host's port 20051" >&2
else
  ip link set lo up
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
