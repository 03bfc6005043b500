# Sourced by the CI scripts: `stage NAME COMMAND...` runs the command and
# prints how long it took (wall clock, and the CPU time of everything it ran),
# so that a CI log shows where the time goes.
stage() {
  local name="$1"
  shift
  echo "== $name ($(date +%H:%M:%S))"
  local TIMEFORMAT="== $name: %0R s wall, %0U s user, %0S s system"
  time "$@"
}
