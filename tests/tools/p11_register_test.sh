#!/usr/bin/env bash
# hexra-p11-register with a temporary HOME: the file it writes, the module it
# finds beside itself in an installed layout, --module, --print, XDG_CONFIG_HOME,
# --uninstall (which leaves every other file alone) and its refusals.
#   p11_register_test.sh TOOL LIBHEXRA
set -euo pipefail
tool=$(realpath "$1") lib=$(realpath "$2")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset XDG_CONFIG_HOME
export HOME="$dir/home"
mkdir -p "$HOME"
file="$HOME/.config/pkcs11/modules/hexra.module"

# Installed layout: <prefix>/bin/hexra-p11-register, <prefix>/lib/<triplet>/libhexra.so.
mkdir -p "$dir/usr/bin" "$dir/usr/lib/x86_64-linux-gnu"
cp "$tool" "$dir/usr/bin/"
cp "$lib" "$dir/usr/lib/x86_64-linux-gnu/libhexra.so"
"$dir/usr/bin/hexra-p11-register" --print >"$dir/out" || fail "--print"
[ ! -e "$file" ] || fail "--print wrote $file"
grep -qx "would write $file:" "$dir/out" || { cat "$dir/out" >&2; fail "--print does not name $file"; }
grep -qx "module: $dir/usr/lib/x86_64-linux-gnu/libhexra.so" "$dir/out" ||
  { cat "$dir/out" >&2; fail "--print: not the installed module"; }

"$dir/usr/bin/hexra-p11-register" >"$dir/out" || fail "register"
grep -qx "module: $dir/usr/lib/x86_64-linux-gnu/libhexra.so" "$file" || { cat "$file" >&2; fail "registered module"; }
[ "$(grep -c '^module:' "$file")" = 1 ] || fail "more than one module line"
# <prefix>/lib/libhexra.so is found before a triplet directory.
cp "$lib" "$dir/usr/lib/libhexra.so"
"$dir/usr/bin/hexra-p11-register" >/dev/null || fail "register again"
grep -qx "module: $dir/usr/lib/libhexra.so" "$file" || { cat "$file" >&2; fail "replaced registration"; }

# --module: relative paths become absolute; a missing file is refused and
# the registration stays as it was.
(cd "$dir/usr/lib" && "$tool" --module ./libhexra.so >/dev/null) || fail "--module relative"
grep -qx "module: $dir/usr/lib/libhexra.so" "$file" || { cat "$file" >&2; fail "--module not absolute"; }
if "$tool" --module "$dir/nothing.so" >/dev/null 2>"$dir/err"; then fail "--module of a missing file accepted"; fi
grep -q "nothing.so is not a file" "$dir/err" || { cat "$dir/err" >&2; fail "no message for a missing module"; }
grep -qx "module: $dir/usr/lib/libhexra.so" "$file" || fail "a refused --module changed the file"

# --uninstall removes hexra.module and nothing else.
touch "$HOME/.config/pkcs11/modules/other.module"
"$tool" --uninstall >"$dir/out" || fail "--uninstall"
[ ! -e "$file" ] || fail "--uninstall left $file"
[ -e "$HOME/.config/pkcs11/modules/other.module" ] || fail "--uninstall removed another module's file"
"$tool" --uninstall >"$dir/out" || fail "--uninstall without a registration"
grep -q "not registered" "$dir/out" || { cat "$dir/out" >&2; fail "no message for nothing to remove"; }

# XDG_CONFIG_HOME, when absolute, takes the place of ~/.config.
XDG_CONFIG_HOME="$dir/xdg" "$tool" --module "$lib" >/dev/null || fail "register with XDG_CONFIG_HOME"
[ -f "$dir/xdg/pkcs11/modules/hexra.module" ] || fail "XDG_CONFIG_HOME not honoured"
[ ! -e "$file" ] || fail "written below HOME despite XDG_CONFIG_HOME"
XDG_CONFIG_HOME="$dir/xdg" "$tool" --uninstall >/dev/null || fail "--uninstall with XDG_CONFIG_HOME"
[ ! -e "$dir/xdg/pkcs11/modules/hexra.module" ] || fail "--uninstall with XDG_CONFIG_HOME left the file"

# Usage errors and a missing HOME.
for args in "--bogus" "--uninstall --module $lib" "--module"; do
  status=0
  "$tool" $args >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "'$args' exited $status, not 2"
done
status=0
env -u HOME "$tool" --module "$lib" >/dev/null 2>"$dir/err" || status=$?
[ "$status" = 1 ] && grep -q "HOME" "$dir/err" || fail "without HOME: exit $status"
echo "hexra-p11-register: all cases passed"
