#!/usr/bin/env bash
# TLS client authentication with the token's key: gnutls-cli (through p11-kit)
# authenticates to openssl s_server with a certificate whose key is on the
# token; once that key is deleted from the token, the same client fails.
#   tls_client_auth_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
. "$(dirname "$0")/tls_env.sh"
p11_setup "$1"
if ! p11_gnutls_usable; then
  echo "SKIP: gnutls-cli hangs with the sanitizer runtimes preloaded (p11_env.sh)"
  exit 77
fi
p11_init_token
p11_keygen 01 k1
p11_as_user "$P11_TOOLS/hexra-p11-register" >/dev/null || fail "hexra-p11-register"
work="$P11_DIR/work"
tls_pki "$work"

client_key="pkcs11:token=$P11_TOKEN;object=k1;type=private"
if ! tls_handshake "$work" "$client_key"; then
  cat "$work/client.log" "$work/server.log" >&2
  fail "the handshake with the token's key failed"
fi
grep -q "Handshake was completed" "$work/client.log" || fail "gnutls-cli: no completed handshake"
grep -q "subject=CN *= *client" "$work/server.log" || { cat "$work/server.log" >&2; fail "no client certificate at the server"; }
echo "gnutls-cli with $client_key: handshake completed, the server saw CN=client"

p11_app pkcs11-tool --module "$P11_LIB" --login --pin "$P11_PIN" --delete-object --type privkey \
  --id 01 >/dev/null 2>&1 || fail "pkcs11-tool --delete-object"
if tls_handshake "$work" "$client_key"; then
  cat "$work/client.log" >&2
  fail "the handshake succeeded without the key on the token"
fi
if grep -q "subject=CN *= *client" "$work/server.log"; then fail "the server accepted a client certificate"; fi
echo "after the key was deleted: the client fails"
