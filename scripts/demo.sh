#!/usr/bin/env bash
# Installs what is missing, builds, and runs qv-sotto's main job on the
# bundled sample recording.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

./scripts/setup-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS" >/dev/null

QV="$ROOT/build/qv-sotto/qv-sotto"
echo "\$ qv-sotto --probe"
"$QV" --probe
