#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/debian-packages.txt that are
# missing. As root it runs apt-get; otherwise it prints the command to run.
# Then installs the browser test's npm packages (tests/browser, from its lock
# file) when they are missing or the lock file changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed 's/\s//g' | grep -v '^$')

# Installed packages and the names they provide (NodeSource's nodejs provides
# npm, for one), from a single dpkg-query.
declare -A have=()
while read -r name; do
  [[ -n "$name" ]] && have[$name]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev}|${Package}|${Provides}\n' 2>/dev/null |
         awk -F'|' '$1 ~ /^ii/ { print $2; n = split($3, p, ","); for (i = 1; i <= n; i++) { sub(/^ +/, "", p[i]); sub(/ .*/, "", p[i]); print p[i] } }')

missing=()
for p in "${wanted[@]}"; do
  [[ -n "${have[$p]:-}" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -gt 0 ]]; then
  cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo $cmd" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! $cmd; then
    apt-get update -qq
    $cmd
  fi
fi

# npm packages of the browser test, exactly as the lock file pins them. A stamp
# with the lock file's hash makes the next run a no-op; puppeteer-core never
# downloads a browser (the test uses Debian's chromium and firefox-esr).
browser_tests="$root/tests/browser"
stamp="$browser_tests/node_modules/.hexra-lock-sha256"
lock_hash=$(sha256sum "$browser_tests/package-lock.json" | cut -d' ' -f1)
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_hash" ]]; then
  echo "Installing the browser test's npm packages (npm ci in tests/browser)"
  (cd "$browser_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_hash" > "$stamp"
fi
