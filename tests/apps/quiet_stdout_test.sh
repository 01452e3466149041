#!/usr/bin/env bash
# Programs that load p11-kit's modules keep their standard output to
# themselves: with the module registered, `p11-kit list-modules` and `p11tool
# --list-tokens` print nothing of libhexra's there, for a token never
# initialised (the blank-token warning) and with no HSM at all (C_Initialize's
# error); those lines go to standard error.
#   quiet_stdout_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
work="$P11_DIR/work"
p11_as_user "$P11_TOOLS/hexra-p11-register" || fail "hexra-p11-register"

programs=("p11-kit list-modules")
if p11_gnutls_usable; then programs+=("p11tool --list-tokens"); fi

# run_quiet CASE EXPECTED_ON_STDERR: every program's standard output free of
# the library's lines, the expected line on standard error.
run_quiet() {
  local case=$1 expected=$2 program out err
  for program in "${programs[@]}"; do
    out="$work/${program%% *}.$case.out"
    err="$work/${program%% *}.$case.err"
    # shellcheck disable=SC2086
    p11_as_user $program >"$out" 2>"$err" || true
    if grep -q -e '\[app_' -e 'libhexra: ' "$out"; then
      cat "$out" >&2
      fail "$program ($case) has libhexra's lines on its standard output"
    fi
    grep -qF "$expected" "$err" || { cat "$err" >&2; fail "$program ($case): no '$expected' on standard error"; }
    echo "$program ($case): standard output clean, '$expected' on standard error"
  done
}

run_quiet "blank token" "[app_warn]p11_normalise_blank_token: token info is unwritten flash"

"$P11_SIM" ctl --dir "$P11_DIR/sim" quit >/dev/null
wait "$P11_SIM_PID" 2>/dev/null || true
P11_SIM_PID=
run_quiet "no device" "[app_err]C_Initialize: vorn_cmd_iface_init failed, check = "
