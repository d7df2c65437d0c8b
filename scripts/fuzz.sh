#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one for a bounded
# time from its committed seed corpus in fuzz/corpus/<target>. A crash, a leak,
# an input that runs longer than 10 s or uses more than 2 GB fails the run;
# the finding is left in the printed work folder.
#   QV_FUZZ_SECONDS  seconds per target (default 10)
#   QV_FUZZ_TARGETS  targets to run (default: all)
#   QV_FUZZ_SEED     random seed of every run (default 1, so a run repeats)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
SECONDS_EACH="${QV_FUZZ_SECONDS:-10}"
TARGETS=(${QV_FUZZ_TARGETS:-fuzz-request-line fuzz-base64 fuzz-wav fuzz-tokenizer fuzz-streaming-config
  fuzz-whisper-model fuzz-whisper-audio fuzz-request-reader fuzz-strict-base64
  fuzz-speech-audio-file})

echo "==> configure build-fuzz" >&2
# Line tables only (-g1): findings still name files and lines, and the build
# takes about a tenth less time than with full debug info.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
echo "==> build build-fuzz" >&2
cmake --build build-fuzz -j "$JOBS" --target "${TARGETS[@]}"

failed=0
for target in "${TARGETS[@]}"; do
  work="$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzz-$target.XXXXXX")"
  mkdir "$work/corpus"
  echo "==> fuzz $target for ${SECONDS_EACH}s" >&2
  # New inputs go to the work folder's corpus; the committed seeds are only read.
  if ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "build-fuzz/fuzz/$target" -max_total_time="$SECONDS_EACH" -seed="${QV_FUZZ_SEED:-1}" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "fuzz/corpus/$target" \
      >"$work/log" 2>&1; then
    grep -E "^stat::number_of_executed_units" "$work/log" | sed "s/^/$target: /" >&2 || true
    rm -rf "$work"
  else
    echo "FUZZ FINDING in $target (inputs and log in $work):" >&2
    grep -v "^Thread " "$work/log" | tail -40 >&2
    failed=1
  fi
done
exit "$failed"
