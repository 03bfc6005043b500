#!/usr/bin/env bash
# Configures and builds into build/ (or $TAVRO_BUILD_DIR); only $TAVRO_BUILD_TARGET
# when set. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${TAVRO_BUILD_DIR:-build}"
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$jobs" ${TAVRO_BUILD_TARGET:+--target "$TAVRO_BUILD_TARGET"}
