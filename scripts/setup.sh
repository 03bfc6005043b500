#!/usr/bin/env bash
# Installs what tavro needs.
#   setup.sh          everything: to build, test and benchmark (scripts/test.sh, CI)
#   setup.sh --demo   only what building the programs and running scripts/demo.sh needs
# Debian/Ubuntu: apt-get (as root, or through sudo). macOS: Homebrew.
set -euo pipefail

demo_only=0
case "${1:-}" in
  --demo) demo_only=1 ;;
  "") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

if [[ "$(uname -s)" == "Darwin" ]]; then
  brew install cmake pkg-config libusb fmt cli11 jpeg-turbo
  if ((!demo_only)); then brew install googletest google-benchmark; fi
  exit 0
fi

# The programs, the man pages and the demo.
build_packages=(
  build-essential cmake pkg-config   # compiler and build
  ccache                             # compiler cache (optional; the build uses it when present)
  libusb-1.0-0-dev                   # USB access
  libudev-dev                        # libudev, which a static libusb needs on Linux
  libfmt-dev                         # message formatting
  libturbojpeg0-dev                  # the simulated camera's pictures
  libcli11-dev                       # command line of the tools
  psmisc                             # killall, which "list" runs
  python3                            # the man pages' generator, the checking scripts
)

# Everything else the tests, the checks that stand in for a Mac, the
# sanitizer runs and the benchmarks use.
test_packages=(
  libgtest-dev libgmock-dev          # tests
  libbenchmark-dev                   # benchmarks
  umockdev libumockdev-dev           # emulated USB devices for the end-to-end tests
  clang libclang-rt-14-dev           # sanitizers and fuzzing
  clang-19 libc++-19-dev libc++abi-19-dev  # the build that stands in for a Mac
  tshark                             # reads the USB recordings (--record) in their tests
  python3-pytest                     # the Python client's tests
  python3-pip python3-setuptools python3-wheel  # installing the Python client, in its tests
  groff-base                         # checks the man pages (groff)
)

packages=("${build_packages[@]}")
if ((!demo_only)); then packages+=("${test_packages[@]}"); fi

SUDO=""
if [[ "$(id -u)" != "0" ]]; then SUDO="sudo"; fi

# tshark's wireshark-common asks whether users who are not root may capture
# packets; answered here (no), so that the install never waits for a person.
if ((!demo_only)) && ! dpkg -s tshark >/dev/null 2>&1; then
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
