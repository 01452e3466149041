#!/usr/bin/env bash
# check_tidy.sh BUILD: clang-tidy (hexra/.clang-tidy: the bug-prone checks)
# over the sources of libhexra and libhexra_tolk with the compile commands of
# BUILD; fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "no $build/compile_commands.json: build first (make build)" >&2
  exit 1
fi
# The Windows files (*_win.cpp) are not in a Linux build's compile commands;
# the Windows build compiles them with every warning an error.
mapfile -t files < <(git ls-files -- 'hexra/*.cpp' | grep -v '_win\.cpp$')
if ! printf '%s\n' "${files[@]}" |
     xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null; then
  echo "clang-tidy: findings above (hexra/.clang-tidy)" >&2
  exit 1
fi
echo "clang-tidy: no finding in ${#files[@]} files of the libraries"
