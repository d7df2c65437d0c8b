#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once in a
# normal build and once more under AddressSanitizer and
# UndefinedBehaviorSanitizer. QV_SKIP_SANITIZE=1 skips the second pass
# locally; it is ignored in CI.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

./scripts/setup-deps.sh

run_suite() {
  local dir="$1"; shift
  echo "==> configure $dir" >&2
  cmake -S . -B "$dir" -DQV_WERROR=ON "$@" >/dev/null
  echo "==> build $dir" >&2
  cmake --build "$dir" -j "$JOBS"
  echo "==> test $dir" >&2
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 900
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -n "${CI:-}" ] || [ "${QV_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
fi
