#!/usr/bin/env bash
# GnuTLS through p11-kit: p11tool lists the token and, logged in, its EC key
# (also by the URI hexra-p11-list prints for it) and makes a new key on it,
# which pkcs11-tool then sees.
#   gnutls_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
if ! p11_gnutls_usable; then
  echo "SKIP: p11tool hangs with the sanitizer runtimes preloaded (p11_env.sh)"
  exit 77
fi
p11_init_token
p11_keygen 01 k1
p11_as_user "$P11_TOOLS/hexra-p11-register" >/dev/null || fail "hexra-p11-register"
work="$P11_DIR/work"

HEXRA_P11_PIN=$P11_PIN p11_tool hexra-p11-list >"$work/uris" || fail "hexra-p11-list"
token_uri=$(grep -o 'pkcs11:token=[^ ]*model=[^ ;]*$' "$work/uris" | head -n 1)
key_uri=$(grep -o 'pkcs11:[^ ]*;object=k1;id=%01;type=private$' "$work/uris")
[ -n "$token_uri" ] && [ -n "$key_uri" ] || { cat "$work/uris" >&2; fail "no URIs listed"; }

p11_as_user p11tool --list-tokens >"$work/tokens" 2>&1 || { cat "$work/tokens" >&2; fail "p11tool --list-tokens"; }
grep -q "Label: $P11_TOKEN\$" "$work/tokens" || { cat "$work/tokens" >&2; fail "token not listed"; }
# The same attributes, in whatever order.
uri_parts() { printf '%s\n' "${1#pkcs11:}" | tr ';' '\n' | sort; }
p11tool_uri=$(awk -v t="$P11_TOKEN" '$1 == "URL:" { url = $2 } $1 == "Label:" && $2 == t { print url }' "$work/tokens")
[ "$(uri_parts "$p11tool_uri")" = "$(uri_parts "$token_uri")" ] ||
  fail "p11tool's URL $p11tool_uri is not hexra-p11-list's $token_uri"
echo "p11tool --list-tokens: token $P11_TOKEN"

p11_as_user env GNUTLS_PIN="$P11_PIN" p11tool --login --list-all "$token_uri" >"$work/all" 2>&1 ||
  { cat "$work/all" >&2; fail "p11tool --login --list-all"; }
grep -q "Type: Private key (EC/ECDSA" "$work/all" || { cat "$work/all" >&2; fail "no EC private key listed"; }
grep -q "Label: k1" "$work/all" || { cat "$work/all" >&2; fail "k1 not listed"; }
echo "p11tool --login --list-all: EC private key k1"

p11_as_user env GNUTLS_PIN="$P11_PIN" p11tool --login --list-all "$key_uri" >"$work/one" 2>&1 ||
  { cat "$work/one" >&2; fail "p11tool --list-all $key_uri"; }
[ "$(grep -c '^Object ' "$work/one")" = 1 ] && grep -q "Type: Private key (EC/ECDSA" "$work/one" ||
  { cat "$work/one" >&2; fail "the URI of k1 does not name exactly its private key"; }
echo "p11tool accepts $key_uri"

p11_as_user env GNUTLS_PIN="$P11_PIN" p11tool --login --generate-privkey ECDSA --curve secp256r1 \
  --label k2 "$token_uri" >"$work/gen" 2>&1 || { cat "$work/gen" >&2; fail "p11tool --generate-privkey"; }
p11_app pkcs11-tool --module "$P11_LIB" --login --pin "$P11_PIN" --list-objects --type privkey \
  >"$work/objects" 2>&1 || { cat "$work/objects" >&2; fail "pkcs11-tool --list-objects"; }
grep -q "label: *k2" "$work/objects" || { cat "$work/objects" >&2; fail "pkcs11-tool does not see k2"; }
echo "p11tool --generate-privkey ECDSA: k2 made, seen by pkcs11-tool"
