#!/usr/bin/env bash
# The main job: a fresh simulated HSM is provisioned with hexra-tolk, then the
# signing host is driven as a browser drives it, and everything it returns is
# verified independently.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
sim="$build/sim/hexra-sim"
tool="$build/tools/hexra-tolk"
driver="$build/tools/hexra-host-demo"
host="$build/host/tolk_ostrel_host"
serial=HX00DEMO0001

dir=$(mktemp -d /tmp/hexra-demo.XXXXXX)
sim_pid=
cleanup() {
  if [[ -n "$sim_pid" ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
started=$(date +%s%N)

say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "${*#"$build"/}"; "$@"; }

say "A fresh simulated HSM ($serial)"
"$sim" serve --dir "$dir" --serial "$serial" > "$dir/sim.log" 2>&1 &
sim_pid=$!
"$sim" wait --dir "$dir" --timeout 10 || { cat "$dir/sim.log"; exit 1; }
# libhexra links the system hidapi; the simulator's hidapi goes in front of it.
# (A sanitizer build must have its runtime loaded first: use the library path there.)
export HEXRA_SIM_DIR="$dir"
if grep -q '^HEXRA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  export LD_LIBRARY_PATH="$build/sim/hidsim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
else
  export LD_PRELOAD="$build/sim/hidsim/libhidapi-hidraw.so.0"
fi
export HEXRA_LIB_DIR="$build/hexra/src:$build/hexra/tolk"

say "Demo PKI: root CA, intermediate CA, issuing CA and a device certificate for the DIK"
"$sim" provision --dir "$dir" --serial "$serial" > /dev/null
ls "$dir/pki" | sed 's/^/  /'

say "Provisioning with hexra-tolk"
pin="$dir/pin"
printf '482916\n' > "$pin"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/account.pem" 2>/dev/null
run "$tool" pin set --pin-file "$pin"
run "$tool" cert inject 4 "$dir/pki/root-ca.der" --pin-file "$pin"
run "$tool" cert inject 5 "$dir/pki/inter-ca.der" --pin-file "$pin"
run "$tool" cert inject 6 "$dir/pki/issuing-ca.der" --pin-file "$pin"
run "$tool" cert inject 2 "$dir/pki/device-$serial.der" --pin-file "$pin"
run "$tool" keys generate tevaro-witness --did 7e5a0c2d9b8f41a6a3e0d1c2b3a49587 \
  --account-key "$dir/account.pem" --pin-file "$pin"
run "$tool" info

say "The signing host, driven as the browser drives it"
"$driver" --host "$host" --sim "$sim" --dir "$dir" --serial "$serial" --pin-file "$pin" \
  --chain-out "$dir/chain.pem"

say "The device chain against the demo root (openssl verify)"
awk 'BEGIN{n=0} /BEGIN CERT/{n++} {print > (dir "/chain-" n ".pem")}' dir="$dir" "$dir/chain.pem"
cat "$dir/chain-2.pem" "$dir/chain-3.pem" > "$dir/untrusted.pem"
run openssl verify -CAfile "$dir/pki/root-ca.pem" -untrusted "$dir/untrusted.pem" "$dir/chain-1.pem"

elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
printf '\ndemo finished in %d.%03d s\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000))
