#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# normal build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded helpers' tests (ctest label
# "tsan") under ThreadSanitizer. The tests that need a display or a sound
# server get a private Xvfb and a private PulseAudio server, started here and
# stopped by pid at the end (scripts/services.sh).
# Then the fuzz targets of fuzz/ run for a bounded time each (scripts/fuzz.sh).
# QV_SKIP_SANITIZE=1 skips the sanitizer and fuzz passes locally; it is ignored in CI.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

./scripts/setup-deps.sh

# shellcheck source=scripts/services.sh
source scripts/services.sh
trap stop_services EXIT
start_xvfb
start_pulse

run_suite() {
  local dir="$1"; shift
  echo "==> configure $dir" >&2
  cmake -S . -B "$dir" -DQV_WERROR=ON "$@" >/dev/null
  echo "==> build $dir" >&2
  cmake --build "$dir" -j "$JOBS"
  echo "==> test $dir" >&2
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 900
}

# Line tables only (-g1): sanitizer reports and backtraces still name files and
# lines, and the three builds compile much faster than with full debug info.
LINES_ONLY=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LINES_ONLY[@]}"

# The sanitizer passes run each test program as one ctest test with all of its
# cases (QV_TEST_PER_PROGRAM): starting an instrumented process costs more than
# most test cases, and the normal pass above already runs every case alone.
if [ -n "${CI:-}" ] || [ "${QV_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
      -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DQV_TEST_PER_PROGRAM=ON

  echo "==> configure build-tsan" >&2
  cmake -S . -B build-tsan -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LINES_ONLY[@]}" -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF \
    -DQV_TEST_PER_PROGRAM=ON >/dev/null
  echo "==> build build-tsan" >&2
  cmake --build build-tsan -j "$JOBS" --target qv-tsan-tests
  echo "==> test build-tsan" >&2
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" \
    ctest --test-dir build-tsan -L tsan -j "$JOBS" --output-on-failure --timeout 900 --no-tests=ignore

  # Every fuzz target from its committed seeds, a few seconds each.
  QV_FUZZ_SECONDS="${QV_FUZZ_SECONDS:-10}" ./scripts/fuzz.sh
fi
