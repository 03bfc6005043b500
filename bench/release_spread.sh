#!/usr/bin/env bash
# Builds what the release-spread bench needs (Release, into build/ or
# $TAVRO_BUILD_DIR) and prints its table: how far apart 4 and 12 bodies are
# released when their services are armed for one instant, beside fire written
# to each in turn and a bare process's floor (bench/README.md, "Release
# spread"). Arguments go to tavro_release_spread, e.g.
#   bench/release_spread.sh --rounds 300 --bodies 4,8,12
#   bench/release_spread.sh --baseline-helper /path/to/older/tavro_helper
# Linux only: the services reach their cameras through the end-to-end host.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${TAVRO_BUILD_DIR:-build}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_BENCH=ON -DTAVRO_BUILD_E2E=ON \
  >/dev/null
cmake --build "$dir" -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target tavro_release_spread >/dev/null
exec "$dir/bench/tavro_release_spread" "$@"
