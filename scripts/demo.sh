#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the service through an example
# session against the built-in simulated camera, printing each request and reply.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_E2E=OFF

requests='{"id": 1, "cmd": "list"}
{"id": 2, "cmd": "connect", "address": 5, "bus": 1}
{"id": 3, "cmd": "status"}
{"id": 4, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004}
{"id": 5, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004}
{"id": 6, "cmd": "manual_check"}
{"id": 7, "cmd": "storage"}
{"id": 8, "cmd": "status"}
{"id": 9, "cmd": "quit"}'

echo "Requests:"
printf '%s\n' "$requests" | sed 's/^/  > /'
echo "Replies:"
printf '%s\n' "$requests" | ./build/tavro_helper --simulated-camera | sed 's/^/  < /'
