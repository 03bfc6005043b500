#!/usr/bin/env bash
# Builds the tests and the fuzz targets with AddressSanitizer and
# UndefinedBehaviorSanitizer in one instrumented clang build and runs the
# unit tests; then builds with ThreadSanitizer the tests of the code that runs
# on more than one thread (the confirmation listener, the stop type and the
# stop signals, connecting, reconnecting and shutting down) and the
# end-to-end tests, and runs them; last runs each fuzz target for a bounded
# time. CI runs it after scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
stage "set-up" bash scripts/setup.sh
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
# Line tables are enough for the sanitizers' stack traces; -O1 compiles the
# instrumented tests in less than half the time of -O2 and is what the
# sanitizers' own documentation advises.
# The instrumented builds check the code, not how the programs link: libusb
# and {fmt} as shared libraries, which also spares compiling {fmt} into every
# source that logs.
common=(-DTAVRO_WERROR=ON -DTAVRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTAVRO_SELF_CONTAINED=OFF)

# One clang build for the unit tests and the fuzz targets: the fuzz targets
# need a clang with libFuzzer, and with them every library is built with
# AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzer's coverage, so
# the tests run on the same instrumented objects. Clang compiles the tests
# against GoogleTest's precompiled headers: this build took 462 s where GCC's
# sanitizer build and a clang fuzz build took 744 s and 155 s.
stage "build (ASan + UBSan, with the fuzz targets)" env CC=clang CXX=clang++ \
  TAVRO_BUILD_DIR=build-asan bash scripts/build.sh "${common[@]}" -DTAVRO_BUILD_E2E=OFF \
  -DTAVRO_BUILD_FUZZ=ON
# The unit tests in one process per core (GoogleTest's shards), not one per
# test as CTest runs them: an instrumented test binary takes about a second to
# start. Then CTest's other unit tests (the install tree, the README's).
asan_unit_tests() {
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  local pids=() failed=0
  for ((i = 0; i < jobs; i++)); do
    # A shard that hangs is ended after 20 minutes.
    GTEST_TOTAL_SHARDS="$jobs" GTEST_SHARD_INDEX="$i" timeout 1200 ./build-asan/tests/tavro_tests \
      --gtest_brief=1 >"build-asan/unit_shard_$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < jobs; i++)); do
    if ! wait "${pids[$i]}"; then
      failed=1
      cat "build-asan/unit_shard_$i.log"
    fi
    tail -n 2 "build-asan/unit_shard_$i.log"
  done
  ((failed == 0))
  (cd build-asan && ctest --output-on-failure -j "$jobs" -L 'install|readme' --timeout 300)
}
stage "unit tests (ASan + UBSan)" asan_unit_tests

# ThreadSanitizer also watches the shipped programs on the real libusb path:
# the end-to-end tests run them under an emulated device host from a plain
# build, so that glib's and umockdev's own threads stay out of the report.
if [[ ! -x build-test/e2e/tavro_usb_host ]]; then
  stage "build (device host)" env TAVRO_BUILD_DIR=build-host TAVRO_BUILD_TARGET=tavro_usb_host \
    bash scripts/build.sh -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF
  host="$PWD/build-host/e2e/tavro_usb_host"
else
  host="$PWD/build-test/e2e/tavro_usb_host"
fi
# Only the threaded tests' binary and the end-to-end tests (with the
# programs they run), not a second full unit build.
stage "build (TSan)" env TAVRO_BUILD_DIR=build-tsan \
  TAVRO_BUILD_TARGET="tavro_thread_tests tavro_e2e_tests tavro_e2e_usb_tests" \
  bash scripts/build.sh "${common[@]}" -DTAVRO_SANITIZE=thread -DTAVRO_E2E_HOST="$host"
stage "threaded tests (TSan)" env TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/tavro_thread_tests
# The long tethering sessions (pace-driven runs of their own, on each camera)
# are left to the plain build's test stage.
stage "end-to-end tests (TSan)" bash -c "cd build-tsan && ctest --output-on-failure -j $jobs -L e2e -E '^e2e\.LongSession' --timeout 300"

# Each fuzz target run for a bounded time from a copy of its corpus in
# fuzz/corpus (the tree is left as it is). A finding fails the run and leaves
# its input in build-asan/.
# One target per core at a time, each for its bounded time; a target's output
# is shown when it ends, in full when it found something.
fuzz_one() {
  local target="$1" name corpus rc=0
  name="$(basename "$target" _fuzz)"
  name="${name#tavro_}"
  corpus="$(mktemp -d)"
  if [[ -d "fuzz/corpus/$name" ]]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  "$target" -max_total_time="${TAVRO_FUZZ_SECONDS:-30}" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix=build-asan/ "$corpus" >"build-asan/fuzz_$name.log" 2>&1 || rc=$?
  rm -rf "$corpus"
  echo "== fuzzing $name for ${TAVRO_FUZZ_SECONDS:-30} s"
  if ((rc != 0)); then cat "build-asan/fuzz_$name.log"; else tail -n 3 "build-asan/fuzz_$name.log"; fi
  return "$rc"
}
fuzz() {
  local targets=(build-asan/fuzz/tavro_*_fuzz) failed=0 i j
  for ((i = 0; i < ${#targets[@]}; i += jobs)); do
    local pids=()
    for ((j = i; j < i + jobs && j < ${#targets[@]}; j++)); do
      fuzz_one "${targets[$j]}" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  done
  ((failed == 0))
}
stage "fuzzing" fuzz
