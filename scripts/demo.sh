#!/usr/bin/env bash
# The main job: a simulated HSM reached through the unmodified libhexra.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
sim="$build/sim/hexra-sim"
link="$build/tools/hexra-link"
hidsim="$build/sim/hidsim/libhidapi-hidraw.so.0"

dir=$(mktemp -d /tmp/hexra-demo.XXXXXX)
sim_pid=
cleanup() {
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

say "Starting the simulator with two devices in $dir"
"$sim" serve --dir "$dir" --serial HX0000DEMO01 --serial HX0000DEMO02 > "$dir.log" 2>&1 &
sim_pid=$!
"$sim" wait --dir "$dir" --timeout 10
run "$sim" ctl --dir "$dir" list

# libhexra links the system hidapi; the simulator's hidapi goes in front of it.
export HEXRA_SIM_DIR="$dir" LD_PRELOAD="$hidsim"

say "Device selection with two devices and nothing to choose by (no terminal)"
run "$link" detect < /dev/null || echo "(no device chosen, as expected)"

say "Device selection bound by HEXRA_SERIAL"
HEXRA_SERIAL=HX0000DEMO02 run "$link" detect

say "One frame through the one-shot execution: the simulator's echo (feature 0xFE, sub 0x01)"
HEXRA_SERIAL=HX0000DEMO02 run "$link" exec 0xFE 0x01 48657872612064656d6f

say "A feature this simulator does not serve is answered with a device status"
HEXRA_SERIAL=HX0000DEMO02 run "$link" exec 0x15 0x01 || true

say "The device reports an error for the next frame"
run "$sim" ctl --dir "$dir" fail HX0000DEMO02 1 0x07
HEXRA_SERIAL=HX0000DEMO02 run "$link" exec 0xFE 0x01 00 || true

say "Simulator counters"
run "$sim" ctl --dir "$dir" stats HX0000DEMO02
rm -f "$dir.log"
echo
echo "demo finished"
