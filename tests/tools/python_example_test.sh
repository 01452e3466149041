#!/bin/sh
# Runs tools/examples/sign_with_derived_key.py against a simulator of its own
# and checks its result and the library's line for a 63-digit digest.
# Usage: python_example_test.sh HEXRA_SIM HIDSIM_DIR LIBHEXRA EXAMPLE
set -eu
sim=$1 hidsim=$2 lib=$3 example=$4
serial=5C00000000E1

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    "$sim" ctl --dir "$dir" quit >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$sim" serve --dir "$dir" --serial "$serial" >"$dir/sim.out" 2>"$dir/sim.err" &
pid=$!
"$sim" wait --dir "$dir" --timeout 10

status=0
HEXRA_SIM_DIR="$dir" LD_LIBRARY_PATH="$hidsim" HEXRA_SERIAL="$serial" \
  LD_PRELOAD="${HEXRA_EXAMPLE_PRELOAD:-}" \
  python3 "$example" --lib "$lib" >"$dir/out" 2>"$dir/err" || status=$?
cat "$dir/out"
cat "$dir/err" >&2
if [ "$status" -ne 0 ]; then
  echo "example failed with status $status" >&2
  exit 1
fi
if ! grep -qx "Invalid message digest length" "$dir/err"; then
  echo "no 'Invalid message digest length' line for the 63-digit digest" >&2
  exit 1
fi
