#!/usr/bin/env bash
# NSS: modutil adds the module to a fresh database, certutil -U lists its
# token, and a certificate stored on the token is listed by certutil -L -h.
#   nss_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
p11_init_token
p11_keygen 01 k1
work="$P11_DIR/work"
db="sql:$work/nssdb"
mkdir -p "$work/nssdb"

# A certificate for the token's key, made by the OpenSSL engine with that key.
uri="pkcs11:token=$P11_TOKEN;object=k1;type=private;pin-value=$P11_PIN"
PKCS11_MODULE_PATH="$P11_LIB" p11_app openssl req -new -x509 -days 30 -engine pkcs11 -keyform engine \
  -key "$uri" -subj /CN=hexra-nss -outform DER -out "$work/cert.der" 2>"$work/err" ||
  { cat "$work/err" >&2; fail "openssl req -x509 with the token's key"; }
p11_app pkcs11-tool --module "$P11_LIB" --login --pin "$P11_PIN" --write-object "$work/cert.der" \
  --type cert --id 01 --label k1 >/dev/null 2>&1 || fail "pkcs11-tool --write-object"

p11_app certutil -N -d "$db" --empty-password || fail "certutil -N"
echo | p11_app modutil -dbdir "$db" -add hexra -libfile "$P11_LIB" -force >"$work/add" 2>&1 ||
  { cat "$work/add" >&2; fail "modutil -add"; }
p11_app certutil -U -d "$db" >"$work/tokens" 2>&1 || { cat "$work/tokens" >&2; fail "certutil -U"; }
grep -q "token: $P11_TOKEN\$" "$work/tokens" || { cat "$work/tokens" >&2; fail "certutil -U does not list $P11_TOKEN"; }
echo "modutil -add hexra; certutil -U: token $P11_TOKEN"

printf '%s\n' "$P11_PIN" >"$work/pwfile"
p11_app certutil -L -d "$db" -h "$P11_TOKEN" -f "$work/pwfile" >"$work/certs" 2>&1 ||
  { cat "$work/certs" >&2; fail "certutil -L -h $P11_TOKEN"; }
grep -q "^$P11_TOKEN:k1 " "$work/certs" || { cat "$work/certs" >&2; fail "the token's certificate is not listed"; }
p11_app certutil -L -d "$db" -h "$P11_TOKEN" -n "$P11_TOKEN:k1" -f "$work/pwfile" >"$work/cert" 2>&1 ||
  { cat "$work/cert" >&2; fail "certutil -L -n $P11_TOKEN:k1"; }
grep -q "Subject: \"CN=hexra-nss\"" "$work/cert" || { cat "$work/cert" >&2; fail "wrong certificate"; }
echo "certutil -L -h $P11_TOKEN: $P11_TOKEN:k1 (CN=hexra-nss)"
