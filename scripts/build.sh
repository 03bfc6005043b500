#!/usr/bin/env bash
# Configures and builds into build/ (or $TAVRO_BUILD_DIR); only the targets in
# $TAVRO_BUILD_TARGET (separated by spaces) when set. Extra arguments go to
# cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${TAVRO_BUILD_DIR:-build}"
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
cmake -S . -B "$dir" "$@" >/dev/null
targets=()
for t in ${TAVRO_BUILD_TARGET:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
