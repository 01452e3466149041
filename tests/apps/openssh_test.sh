#!/usr/bin/env bash
# OpenSSH: ssh-keygen -D prints the token's EC key in OpenSSH form, the same
# key blob as the public point read over PKCS#11 (pkcs11-tool) converted by
# ssh-keygen -i.
#   openssh_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
p11_init_token
p11_keygen 01 k1
work="$P11_DIR/work"

p11_app pkcs11-tool --module "$P11_LIB" --read-object --type pubkey --id 01 -o "$work/pub.der" \
  >/dev/null 2>&1 || fail "pkcs11-tool --read-object"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" || fail "openssl pkey"
ssh-keygen -i -m PKCS8 -f "$work/pub.pem" >"$work/expected" || fail "ssh-keygen -i"
read -r expected_type expected_blob _ <"$work/expected"

p11_app ssh-keygen -D "$P11_LIB" >"$work/keys" 2>"$work/err" || { cat "$work/err" >&2; fail "ssh-keygen -D"; }
[ "$(grep -c . "$work/keys")" = 1 ] || { cat "$work/keys" >&2; fail "not exactly one key listed"; }
read -r got_type got_blob _ <"$work/keys"
[ "$got_type" = ecdsa-sha2-nistp256 ] || fail "ssh-keygen -D gave type '$got_type'"
[ "$got_type $got_blob" = "$expected_type $expected_blob" ] ||
  fail "ssh-keygen -D: $got_type $got_blob, the token's point: $expected_type $expected_blob"
echo "ssh-keygen -D: $(cut -c1-60 "$work/keys")... equals the token's public point"
