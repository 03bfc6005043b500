#!/usr/bin/env bash
# Installs what the demo needs (scripts/setup.sh --demo: no test tools),
# builds the programs, and runs the service through an example session
# against the simulated camera of examples/cameras/tethering.cameras (the
# built-in typical body, its shutter button pressed every 2 s), printing each
# request and reply.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
bash scripts/build.sh -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_E2E=OFF

# The tethering part saves into a temporary folder: a shot of the service's
# own, then everything else the camera stored: the two fires' shots, then
# (waiting for it) a shot of its shutter button, which the simulated
# photographer presses every 2 s.
photos="$(mktemp -d)"
trap 'rm -rf "$photos"' EXIT
requests='{"id": 1, "cmd": "list"}
{"id": 2, "cmd": "connect", "address": 5, "bus": 1}
{"id": 3, "cmd": "status"}
{"id": 4, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004}
{"id": 5, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004}
{"id": 6, "cmd": "manual_check"}
{"id": 7, "cmd": "storage"}
{"id": 8, "cmd": "status"}
{"id": 9, "cmd": "shoot", "dir": "'"$photos"'", "format": "both"}
{"id": 10, "cmd": "import", "dir": "'"$photos"'", "wait_s": 5}
{"id": 11, "cmd": "import", "dir": "'"$photos"'", "wait_s": 5}
{"id": 12, "cmd": "quit"}'

echo "Requests:"
printf '%s\n' "$requests" | sed 's/^/  > /'
echo "Replies:"
printf '%s\n' "$requests" |
  ./build/tavro_helper --simulated-camera=examples/cameras/tethering.cameras | sed 's/^/  < /'
echo "Files that landed in $photos:"
ls -l "$photos" | sed 1d | sed 's/^/  /'
