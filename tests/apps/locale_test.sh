#!/usr/bin/env bash
# An application's locale is its own: under a decimal-comma locale in the
# environment, a program that never called setlocale prints "0.5" before and
# after loading the module and calling C_Initialize (device selection reads
# the environment's locale for itself). The locale is compiled into a
# directory of the test's own (localedef, LOCPATH) when the machine lacks it.
#   locale_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
build=$(cd "$1" && pwd)
probe="$build/tests/apps/locale_probe"
[ -x "$probe" ] || fail "no $probe (build the tests first)"
p11_setup "$build"

wanted=de_DE.UTF-8
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf-\?8'; then
  command -v localedef >/dev/null || { echo "SKIP: no localedef to make $wanted"; exit 77; }
  mkdir -p "$P11_DIR/locale"
  localedef -i de_DE -f UTF-8 "$P11_DIR/locale/$wanted" 2>"$P11_DIR/localedef.err" ||
    { cat "$P11_DIR/localedef.err" >&2; echo "SKIP: localedef could not make $wanted"; exit 77; }
  export LOCPATH="$P11_DIR/locale"
fi
# The locale does write a decimal comma.
point=$(LC_ALL=$wanted locale decimal_point 2>/dev/null || true)
[ "$point" = "," ] || { echo "SKIP: $wanted has the decimal point '$point', not a comma"; exit 77; }

out=$(LC_ALL=$wanted p11_app "$probe" "$P11_LIB" 2>"$P11_DIR/probe.err") ||
  { cat "$P11_DIR/probe.err" >&2; fail "locale_probe"; }
grep -q "C_Initialize 0x0$" "$P11_DIR/probe.err" || { cat "$P11_DIR/probe.err" >&2; fail "C_Initialize failed"; }
before=$(sed -n 1p <<<"$out")
after=$(sed -n 2p <<<"$out")
[ "$before" = "0.5 C" ] || fail "before C_Initialize: '$before'"
[ "$after" = "$before" ] || fail "after C_Initialize the program printed '$after' (before: '$before')"
echo "under LC_ALL=$wanted: '$before' before C_Initialize, '$after' after"
