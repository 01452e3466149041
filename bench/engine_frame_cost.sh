#!/usr/bin/env bash
# The engine client's instructions per frame, outside the transport: callgrind
# counts everything inside cost_run (bench/engine_frame_cost.cpp) and the
# exchange (cmd_execution, with the hidapi calls below it) is subtracted.
# Usage: bench/engine_frame_cost.sh BUILD_DIR [JSON_OUT]   (goal: at most 2,000 per frame)
# With JSON_OUT the figures are also written there, one record per operation,
# for bench/table.py.
set -euo pipefail
build=${1:-build}
json_out=${2:-}
bin="$build/bench/engine_frame_cost"
command -v valgrind >/dev/null || { echo "needs valgrind (scripts/debian-packages.txt)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
inclusive() {  # inclusive instruction count of function $2 in callgrind file $1
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    awk -v f="$2" '$0 ~ ("[:]" f "[ (]|[:]" f "$") && !done { gsub(",", "", $1); print $1; done = 1 }'
}
printf '%-10s %8s %14s %14s %10s\n' operation frames client_instr exchange_instr per_frame
records=()
for op in sha256 cbc gcm chacha20; do
  frames=$(LD_LIBRARY_PATH="$build/sim/hidsim" valgrind --tool=callgrind --toggle-collect=cost_run \
    --callgrind-out-file="$tmp/cg.$op" "$bin" "$op" 2>/dev/null | sed -n 's/^frames=//p' || true)
  if [ -z "$frames" ]; then
    printf '%-10s %8s\n' "$op" failed
    records+=("{\"operation\": \"$op\", \"failed\": true}")
    continue
  fi
  total=$(inclusive "$tmp/cg.$op" cost_run)
  exchange=$(inclusive "$tmp/cg.$op" cmd_execution)
  client=$((total - exchange))
  printf '%-10s %8s %14s %14s %10s\n' "$op" "$frames" "$client" "$exchange" $((client / frames))
  records+=("{\"operation\": \"$op\", \"frames\": $frames, \"client_instr\": $client, \"exchange_instr\": $exchange, \"per_frame\": $((client / frames))}")
done
if [ -n "$json_out" ]; then
  {
    printf '{"goal_per_frame": 2000, "message_bytes": 65536, "operations": [\n'
    sep=""
    for r in "${records[@]}"; do printf '%s  %s' "$sep" "$r"; sep=$',\n'; done
    printf '\n]}\n'
  } >"$json_out"
fi
