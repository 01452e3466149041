#!/usr/bin/env bash
# Builds the Windows dependencies (OpenSSL static, hidapi's Windows backend,
# GoogleTest) from Debian's own source packages with the mingw-w64 cross
# compiler, once per package version, into a cache outside the source tree:
#   ${HEXRA_WIN_DEPS_CACHE:-$HOME/.cache/hexra/win-deps}/<key>/
# where <key> joins the three source package versions. Prints the prefix on
# its last line of standard output. Needs a deb-src entry for apt-get source:
# as root it adds one (/etc/apt/sources.list.d/hexra-deb-src.sources, the
# same archives as the deb entries); otherwise it prints the command.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
cache=${HEXRA_WIN_DEPS_CACHE:-$HOME/.cache/hexra/win-deps}
log() { echo "windows-deps: $*" >&2; }

src_list=/etc/apt/sources.list.d/hexra-deb-src.sources
have_deb_src() { grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; }
if ! have_deb_src; then
  # The deb entries of debian.sources, as deb-src.
  entry=$(awk 'BEGIN{RS=""} /Types:[^\n]*deb/ {gsub(/Types:[^\n]*/, "Types: deb-src"); print; print ""}' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v '^#' || true)
  [[ -n "$entry" ]] || entry=$'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main'
  if [[ $(id -u) -ne 0 ]]; then
    log "apt-get source needs a deb-src entry; as root:"
    printf '  cat > %s <<END\n%s\nEND\n  apt-get update\n' "$src_list" "$entry" >&2
    exit 1
  fi
  log "adding $src_list"
  printf '%s\n' "$entry" > "$src_list"
  apt-get update -qq
fi

# The newest source version the archive really serves (an index can name a
# version its pool does not hold yet), downloaded once into $cache/src.
src_dir() {  # package -> folder holding its .dsc and files
  local p=$1 v d
  apt-cache showsrc "$p" >/dev/null 2>&1 || apt-get update -qq
  for v in $(apt-cache showsrc --only-source "$p" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -uVr); do
    d="$cache/src/${p}_${v//[^A-Za-z0-9._+-]/_}"
    if [[ ! -f "$d/.complete" ]]; then
      rm -rf "$d" && mkdir -p "$d"
      (cd "$d" && apt-get source -qq --download-only "$p=$v" >/dev/null 2>&1) || { rm -rf "$d"; continue; }
      touch "$d/.complete"
    fi
    echo "$d"
    return 0
  done
  return 1
}

declare -A version srcdir
for p in openssl hidapi googletest; do
  srcdir[$p]=$(src_dir "$p") || { log "apt-get source $p: no version could be fetched"; exit 1; }
  version[$p]=$(sed -n 's/^Version: //p' "${srcdir[$p]}"/*.dsc | head -n1)
done
key="openssl-${version[openssl]}_hidapi-${version[hidapi]}_googletest-${version[googletest]}"
key=${key//[^A-Za-z0-9._+-]/_}
prefix="$cache/$key"
if [[ -f "$prefix/.complete" ]]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

# One build of a key at a time: a second run waits, then finds it done.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hexra-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"
fetch() {  # unpacks source package $1 into $work/$1, prints its folder
  dpkg-source --no-check -x "${srcdir[$1]}"/*.dsc "$work/$1" >/dev/null 2>&1 ||
    { log "dpkg-source $1 failed"; exit 1; }
  echo "$work/$1"
}

log "OpenSSL ${version[openssl]} (static; a few minutes)"
dir=$(fetch openssl)
(cd "$dir" &&
  ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests \
    --prefix="$prefix" --libdir=lib >"$work/openssl.log" 2>&1 &&
  make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1 &&
  make install_dev >>"$work/openssl.log" 2>&1) || { tail -n 40 "$work/openssl.log" >&2; exit 1; }

cmake_dep() {  # source folder, extra options...
  local s=$1; shift
  cmake -S "$s" -B "$s/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$work/cmake.log" 2>&1 &&
    cmake --build "$s/_build" -j "$jobs" >>"$work/cmake.log" 2>&1 &&
    cmake --install "$s/_build" >>"$work/cmake.log" 2>&1 || { tail -n 40 "$work/cmake.log" >&2; exit 1; }
}

log "hidapi ${version[hidapi]} (Windows backend)"
cmake_dep "$(fetch hidapi)" -DBUILD_SHARED_LIBS=ON -DHIDAPI_WITH_TESTS=OFF -DHIDAPI_BUILD_HIDTEST=OFF

log "GoogleTest ${version[googletest]}"
cmake_dep "$(fetch googletest)" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF

touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
