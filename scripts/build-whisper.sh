#!/usr/bin/env bash
# Builds whisper.cpp and its ggml from third_party/whisper.cpp once, as static
# libraries for the CPU only, without sanitizers, into third_party/whisper-build;
# also builds whisper.cpp's own command-line program (whisper-cli), which the
# parity test and the benchmark run beside qv-whisper. Only the targets needed
# are built. A stamp records the source tree and the settings; a second run
# with the same ones does nothing. Called by scripts/setup-deps.sh.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TP="$ROOT/third_party"
SRC="$TP/whisper.cpp"
OUT="$TP/whisper-build"
JOBS="${JOBS:-$(nproc)}"

log() { printf 'build-whisper: %s\n' "$*" >&2; }

if [ ! -f "$SRC/include/whisper.h" ]; then
  log "no whisper.cpp tree in $SRC: run scripts/setup-deps.sh"
  exit 1
fi

# Portable x86-64 vector extensions when the processor has them, none otherwise;
# never -march=native, so the libraries run on any machine of the same kind.
isa=(-DGGML_NATIVE=OFF)
if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo && grep -qw f16c /proc/cpuinfo; then
  isa+=(-DGGML_SSE42=ON -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON)
else
  isa+=(-DGGML_SSE42=OFF -DGGML_AVX=OFF -DGGML_AVX2=OFF -DGGML_FMA=OFF -DGGML_F16C=OFF -DGGML_BMI2=OFF)
fi
settings=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DGGML_OPENMP=OFF
  -DGGML_BLAS=OFF
  -DGGML_CCACHE=OFF
  -DGGML_BACKEND_DL=OFF
  -DWHISPER_BUILD_TESTS=OFF
  -DWHISPER_BUILD_SERVER=OFF
  -DWHISPER_BUILD_EXAMPLES=ON
  -DWHISPER_SDL2=OFF
  -DWHISPER_CURL=OFF
  "${isa[@]}"
)
stamp_text="$(cat "$SRC/.from-package" 2>/dev/null || echo unknown) ${settings[*]} $(c++ --version | head -1)"
stamp="$OUT/.built-with"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
   [ -x "$OUT/bin/whisper-cli" ] && [ -f "$OUT/src/libwhisper.a" ]; then
  exit 0
fi

log "building whisper.cpp (static, CPU only) in $OUT"
rm -rf "$OUT"
cmake -S "$SRC" -B "$OUT" "${settings[@]}" >"$OUT.log" 2>&1 || { cat "$OUT.log" >&2; exit 1; }
cmake --build "$OUT" -j "$JOBS" --target whisper-cli >>"$OUT.log" 2>&1 || { tail -50 "$OUT.log" >&2; exit 1; }
rm -f "$OUT.log"
echo "$stamp_text" >"$stamp"
log "whisper.cpp is built"
