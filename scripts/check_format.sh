#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not as clang-format (the root
# .clang-format) writes it, and names the files. Fast: nothing is written.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$out"; then
  grep -E '^[^ ]+:[0-9]+:[0-9]+: error:' "$out" | cut -d: -f1 | sort -u | sed 's/$/: not formatted/' >&2
  echo "format them with: clang-format -i <file>..." >&2
  exit 1
fi
echo "format: all ${#files[@]} C and C++ files as clang-format writes them"
