#!/usr/bin/env bash
# Installs every dependency (the test tools too), builds with warnings as
# errors and runs every test (the benchmarks' comparison program in its short
# mode too).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
stage "set-up" bash scripts/setup.sh
# Line tables are debug information enough for the tests' and sanitizers'
# stack traces, and much cheaper to build than full -g.
stage "build (GCC, all targets)" env TAVRO_BUILD_DIR=build-test bash scripts/build.sh \
  -DTAVRO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cd build-test
stage "tests" ctest --output-on-failure -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" --timeout 300
