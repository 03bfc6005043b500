#!/usr/bin/env bash
# Records the sessions of this folder anew: for each NAME.cameras (a camera
# description) and NAME.jsonl (request lines), runs the service against the
# described simulated camera with --record, and keeps NAME.pcapng (the
# recording) and NAME.replies (the live replies the replay tests compare
# with). "@DIR@" in a request stands for a temporary folder, in the replies
# too. Run after a change of the driver's traffic:
#   tests/recordings/regenerate.sh build/tavro_helper
set -euo pipefail
helper="$(realpath "${1:?usage: regenerate.sh PATH/TO/tavro_helper}")"
cd "$(dirname "$0")"
for cameras in *.cameras; do
  name="${cameras%.cameras}"
  dir="$(mktemp -d)"
  rm -f "$name.pcapng"  # a recording never replaces a file: make room for the new one
  sed "s|@DIR@|$dir|g" "$name.jsonl" |
    "$helper" --simulated-camera="$cameras" --record "$name.pcapng" |
    sed "s|$dir|@DIR@|g" >"$name.replies"
  rm -rf "$dir"
  echo "$name: $(wc -l <"$name.replies") replies, $(wc -c <"$name.pcapng") bytes recorded"
done
