#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the unit tests; then builds with ThreadSanitizer and runs the tests of
# the confirmation listener, reconnecting and shutting down. CI runs it after
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
common=(-DTAVRO_WERROR=ON -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_E2E=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)

TAVRO_BUILD_DIR=build-asan bash scripts/build.sh "${common[@]}" -DTAVRO_SANITIZE=address,undefined
(cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L unit --timeout 300)

TAVRO_BUILD_DIR=build-tsan bash scripts/build.sh "${common[@]}" -DTAVRO_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/tavro_tests \
  --gtest_filter='Listener*:ConfirmFields*:HelperConnect*:HelperClose*:HelperStatus*'
