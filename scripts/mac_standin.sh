#!/usr/bin/env bash
# The checks that stand in for a Mac on every CI run (Debian packages only):
#  1. the portability lint: no Linux-only call outside a __linux__ branch and
#     no standard-library feature that Apple's libc++ lacks;
#  2. the product and its unit tests built with clang and libc++ 19 (about
#     Xcode 16.3), warnings as errors, no experimental switch, self-contained
#     as on macOS; the unit tests run, among them the README's session and
#     programs_self_contained, which checks that the programs need no libusb
#     or {fmt} shared library;
#  3. a syntax-only pass of every product source against the libc++ 16
#     headers (about Xcode 15), unpacked from Debian's package into the build
#     tree: libc++ 16 and 19 cannot be installed side by side.
# Debian's {fmt} and GoogleTest libraries are built against libstdc++: these
# builds use {fmt} header-only and GoogleTest from the sources Debian ships.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
stage "set-up" bash scripts/setup.sh
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
dir="${TAVRO_LIBCXX_BUILD_DIR:-build-libcxx}"

stage "portability lint" python3 scripts/lint_portability.py

stage "build (clang 19 with libc++ 19)" env CC=clang-19 CXX=clang++-19 CXXFLAGS="-stdlib=libc++" \
  LDFLAGS="-stdlib=libc++" TAVRO_BUILD_DIR="$dir" bash scripts/build.sh -DTAVRO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_E2E=OFF -DTAVRO_SELF_CONTAINED=ON -DTAVRO_GTEST_FROM_SOURCE=ON
stage "unit tests (libc++ 19)" bash -c "cd '$dir' && ctest --output-on-failure -j $jobs -L unit --timeout 300"

syntax_libcxx16() {
  headers="$dir/libcxx16"
  if [[ ! -f "$headers/usr/lib/llvm-16/include/c++/v1/__config_site" ]]; then
    rm -rf "$headers" && mkdir -p "$headers/debs"
    (cd "$headers/debs" && apt-get download libc++-16-dev libc++abi-16-dev >/dev/null 2>&1)
    for deb in "$headers"/debs/*.deb; do dpkg-deb -x "$deb" "$headers"; done
  fi
  v1="$headers/usr/lib/llvm-16/include/c++/v1"
  sources=$(git ls-files 'tavro_ptp/*.cpp' 'tavro_helper/*.cpp' 'selftest/*.cpp' 'sim/*.cpp' 'tools/*.cpp')
  includes=(-Iinclude -Itavro_ptp/include -Itavro_helper/include -Itavro_ptp -Itavro_helper -Isim
            -Iselftest -Itools/tavro-ptp)
  # The definitions CMake gives on the command line.
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")"
  defines=(-DFMT_HEADER_ONLY "-DTAVRO_VERSION=\"$version\"")
  printf '%s\n' $sources | xargs -P "$jobs" -I{} \
    clang++-19 -std=c++20 -fsyntax-only -nostdinc++ -isystem "$v1" "${defines[@]}" \
    -isystem /usr/include/libusb-1.0 -Wall -Wextra -Wpedantic -Werror "${includes[@]}" {}
  echo "libc++ 16 syntax: $(wc -w <<<"$sources") sources clean"
}
stage "syntax against the libc++ 16 headers" syntax_libcxx16
