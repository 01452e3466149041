#!/usr/bin/env bash
# check_uses.sh LIBRARY PROVIDER_MAP NAME...
# Of the names PROVIDER_MAP exports, LIBRARY may use exactly NAME...: the
# protocol library talks to the device link through its four frame functions
# and nothing else.
set -euo pipefail
lib=$1 map=$2
shift 2
provided=$(sed -e 's@/\*.*\*/@@g' "$map" | awk '/global:/{g=1;next} /local:/{g=0} g' |
           tr -d ' \t;' | grep -v '^$' | sort -u)
used=$(nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//' | sort -u |
       comm -12 - <(echo "$provided"))
want=$(printf '%s\n' "$@" | sort -u)
if [[ "$used" != "$want" ]]; then
  echo "$lib uses these names of $map (< expected only, > used only):"
  diff <(echo "$want") <(echo "$used") || true
  exit 1
fi
echo "$lib uses exactly: $(echo $used)"
