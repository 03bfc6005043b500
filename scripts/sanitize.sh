#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the unit tests; then builds with ThreadSanitizer and runs the tests of
# the confirmation listener, the stop type, reconnecting and shutting down,
# and the end-to-end tests;
# last runs each fuzz target for a bounded time. CI runs it after
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
common=(-DTAVRO_WERROR=ON -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_E2E=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)

TAVRO_BUILD_DIR=build-asan bash scripts/build.sh "${common[@]}" -DTAVRO_SANITIZE=address,undefined
(cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L unit --timeout 300)

# ThreadSanitizer also watches the shipped programs on the real libusb path:
# the end-to-end tests run them under an emulated device host from a plain
# build, so that glib's and umockdev's own threads stay out of the report.
if [[ ! -x build-test/e2e/tavro_usb_host ]]; then
  TAVRO_BUILD_DIR=build-host TAVRO_BUILD_TARGET=tavro_usb_host bash scripts/build.sh \
    -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF
  host="$PWD/build-host/e2e/tavro_usb_host"
else
  host="$PWD/build-test/e2e/tavro_usb_host"
fi
TAVRO_BUILD_DIR=build-tsan bash scripts/build.sh -DTAVRO_WERROR=ON -DTAVRO_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SANITIZE=thread -DTAVRO_E2E_HOST="$host"
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/tavro_tests \
  --gtest_filter='StopSource*:Listener*:ConfirmFields*:HelperConnect*:HelperClose*:HelperStatus*'
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L e2e --timeout 300)

# The fuzz targets, built with a clang that has libFuzzer, each run for a
# bounded time from an empty corpus.
CC=clang CXX=clang++ TAVRO_BUILD_DIR=build-fuzz bash scripts/build.sh -DTAVRO_BUILD_FUZZ=ON \
  -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_E2E=OFF
for target in build-fuzz/fuzz/tavro_*_fuzz; do
  corpus="$(mktemp -d)"
  "$target" -max_total_time="${TAVRO_FUZZ_SECONDS:-30}" -max_len=4096 "$corpus" 2>&1 | tail -n 1
  rm -rf "$corpus"
done
