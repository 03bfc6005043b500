#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
TAVRO_BUILD_DIR=build-test bash scripts/build.sh -DTAVRO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd build-test
ctest --output-on-failure -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" --timeout 300
