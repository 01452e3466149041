#!/usr/bin/env bash
# OpenSSL's pkcs11 engine: a signature with the key named by the PKCS#11 URI
# hexra-p11-list prints verifies with its public key read over PKCS#11; a
# changed digest does not. A second key's label needs percent-encoding.
#   openssl_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
p11_init_token
p11_keygen 01 k1
p11_keygen 02 "second key;2"
work="$P11_DIR/work"

HEXRA_P11_PIN=$P11_PIN p11_tool hexra-p11-list >"$work/uris" || fail "hexra-p11-list"
key_uri=$(grep -o 'pkcs11:[^ ]*;object=k1;id=%01;type=private$' "$work/uris")
[ -n "$key_uri" ] || { cat "$work/uris" >&2; fail "no URI for k1's private key"; }
p11_app pkcs11-tool --module "$P11_LIB" --read-object --type pubkey --id 01 -o "$work/pub.der" \
  >/dev/null 2>&1 || fail "pkcs11-tool --read-object"

printf 'signed through the Hexra HSM\n' | openssl dgst -sha256 -binary >"$work/dgst.bin"
PKCS11_MODULE_PATH="$P11_LIB" p11_app openssl pkeyutl -engine pkcs11 -keyform engine \
  -inkey "$key_uri;pin-value=$P11_PIN" -sign -in "$work/dgst.bin" -out "$work/sig.der" \
  2>"$work/err" || { cat "$work/err" >&2; fail "openssl pkeyutl -sign with $key_uri"; }
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/pub.der" -in "$work/dgst.bin" \
  -sigfile "$work/sig.der" >"$work/verify" 2>&1 || { cat "$work/verify" >&2; fail "the signature does not verify"; }
echo "openssl pkeyutl -sign with $key_uri: $(cat "$work/verify")"

printf 'something else\n' | openssl dgst -sha256 -binary >"$work/other.bin"
if openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/pub.der" -in "$work/other.bin" \
  -sigfile "$work/sig.der" >/dev/null 2>&1; then
  fail "the signature verifies over another digest"
fi
echo "over another digest: not verified"

key2_uri=$(grep -o 'pkcs11:[^ ]*;object=second%20key%3B2;id=%02;type=private$' "$work/uris")
[ -n "$key2_uri" ] || { cat "$work/uris" >&2; fail "no percent-encoded URI for 'second key;2'"; }
p11_app pkcs11-tool --module "$P11_LIB" --read-object --type pubkey --id 02 -o "$work/pub2.der" \
  >/dev/null 2>&1 || fail "pkcs11-tool --read-object --id 02"
PKCS11_MODULE_PATH="$P11_LIB" p11_app openssl pkeyutl -engine pkcs11 -keyform engine \
  -inkey "$key2_uri;pin-value=$P11_PIN" -sign -in "$work/dgst.bin" -out "$work/sig2.der" \
  2>"$work/err" || { cat "$work/err" >&2; fail "openssl pkeyutl -sign with $key2_uri"; }
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/pub2.der" -in "$work/dgst.bin" \
  -sigfile "$work/sig2.der" >/dev/null 2>&1 || fail "the signature with $key2_uri does not verify"
echo "openssl pkeyutl -sign with $key2_uri: verified"
