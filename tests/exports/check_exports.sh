#!/usr/bin/env bash
# check_exports.sh LIBRARY EXPORT_MAP [--no-search-path]
# The dynamic symbols a library defines must be exactly the global names of its
# export list: nothing leaks, nothing is missing (ELF dynamic symbols, or a
# Windows DLL's export table). With --no-search-path the
# library must also carry no RPATH/RUNPATH.
set -euo pipefail
lib=$1 map=$2
want=$(sed -e 's@/\*.*\*/@@g' "$map" | awk '/global:/{g=1;next} /local:/{g=0} g' |
       tr -d ' \t;' | grep -v '^$' | sort -u)
if [[ "$lib" == *.dll ]]; then
  # A Windows DLL: the names of its PE export table.
  have=$(x86_64-w64-mingw32-objdump -p "$lib" |
         awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t {t=0}' | sort -u)
else
  have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
fi
status=0
if [[ "$want" != "$have" ]]; then
  echo "export list and library differ (< only in $map, > only in $lib):"
  diff <(echo "$want") <(echo "$have") || true
  status=1
fi
if [[ "${3:-}" == "--no-search-path" ]] && readelf -d "$lib" | grep -qE 'RPATH|RUNPATH'; then
  echo "$lib carries a library search path:"
  readelf -d "$lib" | grep -E 'RPATH|RUNPATH'
  status=1
fi
[[ $status -eq 0 ]] && echo "$(echo "$want" | wc -l) exports match $map"
exit $status
