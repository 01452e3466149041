#!/bin/sh
# Builds the Debian package with cpack into a directory of its own, unpacks
# it and checks its fields and files; then runs the unpacked programs and the
# unpacked PKCS#11 module (pkcs11-tool) against a simulator of its own.
# Usage: package_test.sh BUILD_DIR VERSION HEXRA_SIM HIDSIM_DIR UDEV_RULES
# HEXRA_PKCS11_PRELOAD: sanitizer runtimes for the uninstrumented pkcs11-tool.
set -eu
build=$1 version=$2 sim=$3 hidsim=$4 rules=$5
serial=5C00000000F1

tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    "$sim" ctl --dir "$tmp/sim" quit >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package, from what the build made.
(cd "$build" && cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack"; }
set -- "$tmp"/pkg/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "not exactly one .deb: $*"
deb=$1
set -- "$tmp"/pkg/*.ddeb
[ $# -eq 1 ] && [ -f "$1" ] || fail "not exactly one debug-symbol package: $*"
ddeb=$1
dpkg-deb --info "$deb"
dpkg-deb --info "$ddeb"

# lintian: no error, and every warning overridden with its reason.
command -v lintian >/dev/null || fail "lintian is not installed"
lintian --fail-on error,warning "$deb" "$ddeb" >"$tmp/lintian" 2>&1 || { cat "$tmp/lintian" >&2; fail "lintian"; }
cat "$tmp/lintian"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = hexra-hsm ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
for dep in libhidapi-hidraw0 libssl3; do
  case ", $depends" in *", $dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
(cd "$root" && find . ! -type d | sort) >"$tmp/files"
cat "$tmp/files"

# Nothing outside the usual places; no simulator, demo or test programs.
if grep -Ev '^\./usr/(bin|include/hexra|lib|share/(p11-kit/modules|doc/hexra-hsm|man/man1|lintian/overrides))/' "$tmp/files"; then
  fail "files outside usr/{bin,include/hexra,lib,share/{p11-kit/modules,doc/hexra-hsm,man/man1,lintian/overrides}}"
fi
for doc in copyright changelog.gz; do
  [ -f "$root/usr/share/doc/hexra-hsm/$doc" ] || fail "no usr/share/doc/hexra-hsm/$doc"
done
if grep -E '/(hexra-sim|hexra-host-demo|libhidapi[^/]*|[^/]*_test)$' "$tmp/files"; then
  fail "a simulator, demo or test file is packaged"
fi

# The p11-kit module file names the packaged library by its installed path.
module_file=$root/usr/share/p11-kit/modules/hexra.module
[ -f "$module_file" ] || fail "no usr/share/p11-kit/modules/hexra.module"
module=$(sed -n 's/^module:[[:space:]]*//p' "$module_file")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$module" = "/usr/lib/$multiarch/libhexra.so" ] || fail "module: '$module', not in /usr/lib/$multiarch"
[ -f "$root$module" ] || fail "module: $module is not in the package"
libdir=$root$(dirname "$module")

# Both libraries with their SONAME links; libhexra without a search path of
# its own, so a simulated hidapi can still go in front of the real one.
for lib in libhexra libhexra_tolk; do
  [ -f "$libdir/$lib.so.$version" ] && [ ! -L "$libdir/$lib.so.$version" ] || fail "no $lib.so.$version"
  [ "$(readlink "$libdir/$lib.so.1")" = "$lib.so.$version" ] || fail "$lib.so.1 link"
  [ "$(readlink "$libdir/$lib.so")" = "$lib.so.1" ] || fail "$lib.so link"
  readelf -d "$libdir/$lib.so.$version" | grep -q "(SONAME).*\[$lib.so.1\]" || fail "$lib SONAME"
done
if readelf -d "$libdir/libhexra.so.$version" | grep -E '\((RPATH|RUNPATH)\)'; then
  fail "libhexra carries a library search path"
fi

for header in status.h link.h engine.h tolk.h tolk_cbor.h; do
  [ -f "$root/usr/include/hexra/$header" ] || fail "no usr/include/hexra/$header"
done
programs="hexra-tolk hexra-link hexra-host-install tolk_ostrel_host hexra-p11-register hexra-p11-list"
for program in $programs; do
  [ -x "$root/usr/bin/$program" ] || fail "no usr/bin/$program"
done

# Stripped programs and libraries, each one's debug information in the
# debug-symbol package under its build id.
dbg=$tmp/dbg
dpkg-deb -x "$ddeb" "$dbg"
for elf in $(cd "$root" && find . -type f \( -path './usr/bin/*' -o -name '*.so.*' \)); do
  file -b "$root/$elf" | grep -q ', stripped' || fail "$elf is not stripped"
  id=$(readelf -n "$root/$elf" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || fail "$elf has no build id"
  rest=${id#??}
  debug="$dbg/usr/lib/debug/.build-id/${id%"$rest"}/$rest.debug"
  [ -f "$debug" ] || fail "no debug information for $elf ($id)"
  readelf -S "$debug" | grep -q '\.debug_info' || fail "$debug holds no .debug_info"
done

# A man page for each program: it renders, and it names every option the
# program's --help lists.
for program in $programs; do
  page=$root/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || fail "no man page for $program"
  LC_ALL=C MANWIDTH=200 man -l "$page" 2>"$tmp/man.err" | col -b >"$tmp/man.txt" || true
  [ -s "$tmp/man.txt" ] && [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err" >&2; fail "man -l $program.1.gz"; }
  "$root/usr/bin/$program" --help >"$tmp/help.txt" 2>/dev/null || fail "$program --help"
  for option in $(grep -oE -- '--[a-z0-9][a-z0-9-]*' "$tmp/help.txt" | sort -u); do
    grep -qF -- "$option" "$tmp/man.txt" || fail "the man page of $program lacks $option"
  done
done
echo "installed size: $(dpkg-deb --field "$deb" Installed-Size) KiB; debug symbols: $(dpkg-deb --field "$ddeb" Installed-Size) KiB"
cmp "$root/usr/lib/udev/rules.d/70-hexra-hsm.rules" "$rules" || fail "udev rules differ from the build's"

# The unpacked programs and module against a simulated HSM.
mkdir "$tmp/sim"
"$sim" serve --dir "$tmp/sim" --serial "$serial" >"$tmp/sim.out" 2>"$tmp/sim.err" &
pid=$!
"$sim" wait --dir "$tmp/sim" --timeout 10
export HEXRA_SIM_DIR="$tmp/sim" HEXRA_SERIAL="$serial"
unset HEXRA_LIB_DIR

# hexra-link links libhexra (RUNPATH to the package's library directory);
# hexra-tolk loads both libraries from there at run time.
[ "$(LD_LIBRARY_PATH="$hidsim" "$root/usr/bin/hexra-link" detect)" = "$serial" ] || fail "hexra-link detect"
"$root/usr/bin/hexra-tolk" --help >/dev/null || fail "hexra-tolk --help"
LD_LIBRARY_PATH="$hidsim" "$root/usr/bin/hexra-tolk" info >"$tmp/info" 2>"$tmp/info.err" ||
  { cat "$tmp/info.err" >&2; fail "hexra-tolk info"; }
cat "$tmp/info"

# pkcs11-tool with the packaged module.
p11() {
  if [ -n "${HEXRA_PKCS11_PRELOAD:-}" ]; then
    LD_LIBRARY_PATH="$hidsim" LD_PRELOAD="$HEXRA_PKCS11_PRELOAD" \
      ASAN_OPTIONS=detect_leaks=0:intercept_tls_get_addr=0 pkcs11-tool --module "$root$module" "$@"
  else
    LD_LIBRARY_PATH="$hidsim" pkcs11-tool --module "$root$module" "$@"
  fi
}
p11 --show-info >"$tmp/p11-info" 2>&1 || { cat "$tmp/p11-info" >&2; fail "pkcs11-tool --show-info"; }
cat "$tmp/p11-info"
grep -q "Cryptoki version 2\.40" "$tmp/p11-info" || fail "no Cryptoki version 2.40"
p11 --list-slots >"$tmp/p11-slots" 2>&1 || { cat "$tmp/p11-slots" >&2; fail "pkcs11-tool --list-slots"; }
cat "$tmp/p11-slots"
grep -q "^Slot 0" "$tmp/p11-slots" || fail "no slot listed"
echo "package test passed"
