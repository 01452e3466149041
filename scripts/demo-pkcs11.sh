#!/usr/bin/env bash
# The PKCS#11 side shown: a fresh simulated HSM, its token initialised and a
# key pair made, then p11-kit, GnuTLS's p11tool, the OpenSSL engine, OpenSSH's
# ssh-keygen and a TLS handshake with client authentication each use it, with
# one report line per application and a summary. Shares its set-up with the
# tests (tests/apps/p11_env.sh, tls_env.sh).
#   scripts/demo-pkcs11.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/apps/p11_env.sh"
. "$root/tests/apps/tls_env.sh"
started=$(date +%s%N)
p11_setup "${1:-build}"
work="$P11_DIR/work"
passed=0 failed=0

say() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }
# report NAME COMMAND...: runs the step in a subshell; its last output line is
# the result. A step that cannot run with this build exits 77.
skipped=0
report() {
  local name=$1 out status=0
  shift
  out=$("$@" 2>&1) || status=$?
  if [ "$status" = 77 ]; then
    skipped=$((skipped + 1))
    printf '[skip] %-12s %s\n' "$name" "$(printf '%s\n' "$out" | tail -n 1)"
  elif [ "$status" = 0 ]; then
    passed=$((passed + 1))
    printf '[ ok ] %-12s %s\n' "$name" "$(printf '%s\n' "$out" | tail -n 1)"
  else
    failed=$((failed + 1))
    printf '%s\n' "$out" | sed 's/^/       /'
    printf '[FAIL] %-12s\n' "$name"
  fi
}

say "A fresh simulated HSM ($HEXRA_SERIAL), its token initialised with pkcs11-tool"
show "pkcs11-tool --module libhexra.so --init-token --label $P11_TOKEN; --init-pin; --keypairgen --key-type EC:prime256v1 --id 01 --label k1"
p11_init_token
p11_keygen 01 k1
echo "token \"$P11_TOKEN\", user PIN set, EC P-256 key pair k1 (id 01) on it"

say "The token and its objects with their PKCS#11 URIs"
show "HEXRA_P11_PIN=... hexra-p11-list"
HEXRA_P11_PIN=$P11_PIN p11_tool hexra-p11-list 2>"$work/list.err" | tee "$work/uris"
key_uri=$(grep -o 'pkcs11:[^ ]*;object=k1;id=%01;type=private$' "$work/uris")

say "Applications"
step_p11kit() {
  p11_as_user "$P11_TOOLS/hexra-p11-register" >/dev/null || fail "hexra-p11-register"
  p11_as_user p11-kit list-modules >"$work/modules" 2>/dev/null || fail "p11-kit list-modules"
  grep -qF "hexra: $P11_LIB" "$work/modules" || fail "module not listed"
  grep -q "token: $P11_TOKEN\$" "$work/modules" || fail "token not listed"
  echo "hexra-p11-register, then p11-kit list-modules: module hexra with token $P11_TOKEN"
}
gnutls_or_skip() {
  p11_gnutls_usable && return 0
  echo "GnuTLS programs hang with the sanitizer runtimes preloaded"
  exit 77
}
step_p11tool() {
  gnutls_or_skip
  p11_as_user env GNUTLS_PIN="$P11_PIN" p11tool --login --list-all "$key_uri" >"$work/p11tool" 2>&1 ||
    { cat "$work/p11tool"; fail "p11tool --login --list-all"; }
  grep -q "Type: Private key (EC/ECDSA" "$work/p11tool" || fail "no EC private key"
  echo "p11tool --login --list-all <k1's URI>: $(grep -m1 'Type:' "$work/p11tool" | sed 's/^[[:space:]]*//'), label k1"
}
step_openssl() {
  printf 'hello from the demo\n' | openssl dgst -sha256 -binary >"$work/dgst.bin"
  PKCS11_MODULE_PATH="$P11_LIB" p11_app openssl pkeyutl -engine pkcs11 -keyform engine \
    -inkey "$key_uri;pin-value=$P11_PIN" -sign -in "$work/dgst.bin" -out "$work/sig.der" ||
    fail "openssl pkeyutl -sign"
  p11_app pkcs11-tool --module "$P11_LIB" --read-object --type pubkey --id 01 -o "$work/pub.der" >/dev/null
  openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/pub.der" -in "$work/dgst.bin" \
    -sigfile "$work/sig.der" || fail "the signature does not verify"
  echo "openssl pkeyutl -engine pkcs11 -sign with k1's URI: signature verified with the token's public key"
}
step_ssh() {
  p11_app ssh-keygen -D "$P11_LIB" >"$work/ssh" || fail "ssh-keygen -D"
  echo "ssh-keygen -D libhexra.so: $(cut -c1-56 "$work/ssh")..."
}
step_tls() {
  gnutls_or_skip
  tls_pki "$work" >/dev/null
  tls_handshake "$work" "pkcs11:token=$P11_TOKEN;object=k1;type=private" ||
    { cat "$work/client.log" "$work/server.log"; fail "handshake"; }
  grep -q "subject=CN *= *client" "$work/server.log" || fail "no client certificate at the server"
  echo "gnutls-cli with the token's key -> openssl s_server: handshake completed, client CN=client verified"
}
report p11-kit step_p11kit
report p11tool step_p11tool
report openssl step_openssl
report ssh-keygen step_ssh
report tls step_tls

elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
say "Summary"
printf '%d of %d applications used the HSM through libhexra.so%s (%d.%03d s)\n' "$passed" \
  $((passed + failed)) "$([ "$skipped" = 0 ] || echo ", $skipped skipped")" \
  $((elapsed_ms / 1000)) $((elapsed_ms % 1000))
[ "$failed" = 0 ]
