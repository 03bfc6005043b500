#!/usr/bin/env bash
# Installs everything tavro needs to build, test and benchmark.
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
set -euo pipefail

if [[ "$(uname -s)" == "Darwin" ]]; then
  brew install cmake pkg-config libusb fmt googletest google-benchmark cli11 jpeg-turbo
  exit 0
fi

packages=(
  build-essential cmake pkg-config   # compiler and build
  ccache                             # compiler cache (optional; the build uses it when present)
  libusb-1.0-0-dev                   # USB access
  libfmt-dev                         # message formatting
  libturbojpeg0-dev                  # the simulated camera's pictures
  libgtest-dev libgmock-dev          # tests
  libbenchmark-dev                   # benchmarks
  libcli11-dev                       # command line of the tools
  umockdev libumockdev-dev           # emulated USB devices for the end-to-end tests
  psmisc                             # killall, which "list" runs
  clang libclang-rt-14-dev           # sanitizers and fuzzing
  clang-19 libc++-19-dev libc++abi-19-dev  # the build that stands in for a Mac
  libudev-dev                        # libudev, which a static libusb needs on Linux
  python3                            # the checking scripts
  tshark                             # reads the USB recordings (--record) in their tests
)

SUDO=""
if [[ "$(id -u)" != "0" ]]; then SUDO="sudo"; fi

# tshark's wireshark-common asks whether users who are not root may capture
# packets; answered here (no), so that the install never waits for a person.
if ! dpkg -s tshark >/dev/null 2>&1; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $SUDO debconf-set-selections
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
