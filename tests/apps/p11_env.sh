# Shared set-up of the PKCS#11 application tests and `make demo-pkcs11`:
# sourced, never run. `p11_setup BUILD_DIR` starts a simulated HSM of its own
# on a fresh directory and makes that directory the HOME of everything run
# from here; an EXIT trap stops the simulator (and whatever p11_background
# started) and removes the directory and the device lock file.
#
# After p11_setup:
#   P11_DIR      the directory (mode 0755, under /tmp)
#   P11_LIB      libhexra.so as applications load it (a copy in P11_DIR when
#                running as root, so the unprivileged user can read it)
#   P11_TOOLS    P11_DIR/bin: hexra-p11-register and hexra-p11-list, copied
#                beside lib/ as an installation has them
#   P11_TOKEN, P11_PIN, P11_SO_PIN
#   HEXRA_SIM_DIR, HEXRA_SERIAL, HOME (exported)
# Functions:
#   p11_app CMD...       an outside program against the simulated HSM
#   p11_as_user CMD...   the same as an unprivileged user when running as root:
#                        p11-kit reads no user configuration in root programs
#   p11_tool NAME ARGS   one of our tools (tools/NAME)
#   p11_pkcs11_tool ARGS pkcs11-tool with the module, output shown on failure
#   p11_init_token       initialise the token and its user PIN (pkcs11-tool);
#                        run first, so that this user makes the device lock file
#   p11_keygen ID LABEL  an EC P-256 key pair on the token
#   p11_gnutls_usable    false in the sanitizer build (see there)
#   p11_background CMD   start CMD in the background, stopped by the trap
#   p11_free_port        a free TCP port on 127.0.0.1
#   fail MESSAGE         print MESSAGE on stderr and exit 1

P11_TOKEN=demo
P11_PIN=123456
P11_SO_PIN=12345678
P11_NOBODY=65534

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

p11_cleanup() {
  local pid
  for pid in ${P11_BG_PIDS:-}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${P11_BG_PIDS:-}; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${P11_SIM_PID:-}" ]; then
    "$P11_SIM" ctl --dir "$P11_DIR/sim" quit >/dev/null 2>&1 || kill "$P11_SIM_PID" 2>/dev/null || true
    wait "$P11_SIM_PID" 2>/dev/null || true
  fi
  [ -n "${P11_DIR:-}" ] && rm -rf "$P11_DIR"
  [ -n "${HEXRA_SERIAL:-}" ] && rm -f "/tmp/hexra-$HEXRA_SERIAL.lock"
  return 0
}

# The sanitizer runtimes an uninstrumented program needs in front of the
# sanitizer build's libhexra; empty for the normal build.
p11_preload() {
  local build=$1 cxx
  grep -q '^HEXRA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null || return 0
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  printf '%s:%s' "$("$cxx" -print-file-name=libasan.so)" "$("$cxx" -print-file-name=libubsan.so)"
}

p11_setup() {
  local build
  build=$(cd "$1" && pwd)
  P11_SIM="$build/sim/hexra-sim"
  P11_PRELOAD=$(p11_preload "$build")
  HEXRA_SERIAL=$(printf 'P1%010X' "$$")
  P11_DIR=$(mktemp -d /tmp/hexra-p11.XXXXXX)
  trap p11_cleanup EXIT
  trap "exit 1" INT TERM
  chmod 0755 "$P11_DIR"
  P11_TOOLS="$P11_DIR/bin"
  mkdir -p "$P11_DIR/home" "$P11_DIR/lib" "$P11_DIR/bin" "$P11_DIR/work"
  cp "$build/hexra/src/libhexra.so" "$build/sim/hidsim/libhidapi-hidraw.so.0" "$P11_DIR/lib/"
  cp "$build/tools/hexra-p11-register" "$build/tools/hexra-p11-list" "$P11_DIR/bin/"
  chmod 0755 "$P11_DIR/lib" "$P11_DIR/bin" "$P11_DIR/lib/"* "$P11_DIR/bin/"*
  P11_LIB="$P11_DIR/lib/libhexra.so"
  export HOME="$P11_DIR/home"
  unset XDG_CONFIG_HOME
  if [ "$(id -u)" = 0 ]; then chown -R "$P11_NOBODY:$P11_NOBODY" "$P11_DIR/home" "$P11_DIR/work"; fi

  "$P11_SIM" serve --dir "$P11_DIR/sim" --serial "$HEXRA_SERIAL" \
    >"$P11_DIR/sim.out" 2>"$P11_DIR/sim.err" &
  P11_SIM_PID=$!
  "$P11_SIM" wait --dir "$P11_DIR/sim" --timeout 10 || { cat "$P11_DIR/sim.err" >&2; fail "no simulator"; }
  # The unprivileged user reaches the device sockets too.
  chmod 0755 "$P11_DIR/sim"
  chmod 0666 "$P11_DIR/sim/"*.sock
  export HEXRA_SIM_DIR="$P11_DIR/sim" HEXRA_SERIAL
}

# Faults inside programs that are not ours are not ours to report: with the
# sanitizer build their leaks are not checked and what the preloaded runtime's
# interceptors see in their own code (pkcs11-tool reads freed memory when it
# prints a public key) is printed but does not stop them. libhexra itself is
# instrumented and still stops at its first fault.
p11_app() {
  if [ -n "$P11_PRELOAD" ]; then
    env LD_LIBRARY_PATH="$P11_DIR/lib" LD_PRELOAD="$P11_PRELOAD" \
      ASAN_OPTIONS="detect_leaks=0:halt_on_error=0:intercept_tls_get_addr=0" "$@"
  else
    env LD_LIBRARY_PATH="$P11_DIR/lib" "$@"
  fi
}

# GnuTLS programs (p11tool, gnutls-cli) with the sanitizer runtimes preloaded
# hang in C_Initialize: by then glibc's locale lock is broken (its reader count
# below zero, before libhexra runs), and the setlocale(LC_ALL, "") of the
# device selection waits on it for ever. p11_gnutls_usable says whether they
# can run with this build.
p11_gnutls_usable() { [ -z "$P11_PRELOAD" ]; }

p11_as_user() {
  if [ "$(id -u)" = 0 ]; then
    p11_app setpriv --reuid="$P11_NOBODY" --regid="$P11_NOBODY" --clear-groups -- "$@"
  else
    p11_app "$@"
  fi
}

p11_tool() {
  local name=$1
  shift
  LD_LIBRARY_PATH="$P11_DIR/lib" "$P11_TOOLS/$name" "$@"
}

# pkcs11-tool ARGS...: quiet unless it fails.
p11_pkcs11_tool() {
  p11_app pkcs11-tool --module "$P11_LIB" "$@" >"$P11_DIR/pkcs11-tool.log" 2>&1 ||
    { cat "$P11_DIR/pkcs11-tool.log" >&2; fail "pkcs11-tool $*"; }
}

p11_init_token() {
  p11_pkcs11_tool --init-token --label "$P11_TOKEN" --so-pin "$P11_SO_PIN"
  p11_pkcs11_tool --login --login-type so --so-pin "$P11_SO_PIN" --init-pin --pin "$P11_PIN"
}

p11_keygen() {
  p11_pkcs11_tool --login --pin "$P11_PIN" --keypairgen --key-type EC:prime256v1 --id "$1" --label "$2"
}

p11_background() {
  "$@" &
  P11_BG_PIDS="${P11_BG_PIDS:-} $!"
}

p11_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
