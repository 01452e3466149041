#!/usr/bin/env bash
# p11-kit: hexra-p11-register makes the module one of p11-kit's (the module
# and its token show in `p11-kit list-modules`); --uninstall takes it away.
#   p11kit_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
p11_init_token

list="$P11_DIR/work/list"
modules_file="$HOME/.config/pkcs11/modules/hexra.module"

p11_as_user p11-kit list-modules >"$list" 2>/dev/null || true
if grep -qF "$P11_LIB" "$list"; then fail "the module is listed before registration"; fi

p11_as_user "$P11_TOOLS/hexra-p11-register" || fail "hexra-p11-register"
[ -f "$modules_file" ] || fail "no $modules_file"
grep -qx "module: $P11_LIB" "$modules_file" || fail "$modules_file does not name $P11_LIB"

p11_as_user p11-kit list-modules >"$list" 2>"$P11_DIR/work/err" || {
  cat "$P11_DIR/work/err" >&2
  fail "p11-kit list-modules"
}
# "hexra: <path>" and below it "token: demo".
awk -v lib="$P11_LIB" -v token="$P11_TOKEN" '
  /^[^ \t]/ { inmod = ($1 == "hexra:" && $2 == lib); if (inmod) mod = 1 }
  inmod && $1 == "token:" && $2 == token { tok = 1 }
  END { exit !(mod && tok) }' "$list" || { cat "$list" >&2; fail "module hexra with token $P11_TOKEN not listed"; }
echo "p11-kit list-modules: module hexra ($P11_LIB) with token $P11_TOKEN"

p11_as_user "$P11_TOOLS/hexra-p11-register" --uninstall || fail "hexra-p11-register --uninstall"
[ ! -e "$modules_file" ] || fail "$modules_file is still there"
p11_as_user p11-kit list-modules >"$list" 2>/dev/null || true
if grep -qF "$P11_LIB" "$list"; then fail "the module is still listed after --uninstall"; fi
echo "after --uninstall: not listed"
