#!/usr/bin/env bash
# hexra-p11-list: without a PIN the public objects only; with HEXRA_P11_PIN
# every object with the URI type of its class; a wrong PIN is an error that
# does not show the PIN.
#   p11_list_test.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/p11_env.sh"
p11_setup "$1"
p11_init_token
p11_keygen 01 k1
work="$P11_DIR/work"
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=listed \
  -keyout "$work/c.key" -outform DER -out "$work/c.der" 2>/dev/null || fail "certificate"
p11_pkcs11_tool --login --pin "$P11_PIN" --write-object "$work/c.der" --type cert --id a0ff --label c1
printf 'note' >"$work/note"
p11_pkcs11_tool --login --pin "$P11_PIN" --write-object "$work/note" --type data --label d1
p11_pkcs11_tool --login --pin "$P11_PIN" --keygen --key-type AES:16 --id 03 --label s1

p11_tool hexra-p11-list >"$work/public" 2>/dev/null || fail "hexra-p11-list without a PIN"
grep -q "public objects only" "$work/public" || { cat "$work/public" >&2; fail "no note about the missing PIN"; }
grep -q ';object=k1;id=%01;type=public$' "$work/public" || { cat "$work/public" >&2; fail "public key not listed"; }
if grep -q 'type=private$' "$work/public"; then cat "$work/public" >&2; fail "private key listed without a PIN"; fi

HEXRA_P11_PIN=$P11_PIN p11_tool hexra-p11-list >"$work/all" 2>/dev/null || fail "hexra-p11-list with the PIN"
serial=$(sed -n 's/.*serial "\([^"]*\)".*/\1/p' "$work/all")
prefix="pkcs11:token=$P11_TOKEN;manufacturer=Hexra;serial=$serial;model=Hexra%20HSM"
for line in "  $prefix" \
            "    $prefix;object=k1;id=%01;type=private" \
            "    $prefix;object=k1;id=%01;type=public" \
            "    $prefix;object=c1;id=%A0%FF;type=cert" \
            "    $prefix;object=d1;type=data" \
            "    $prefix;object=s1;id=%03;type=secret-key" \
            '  certificate  label "c1"  id a0ff'; do
  grep -qxF -- "$line" "$work/all" || { cat "$work/all" >&2; fail "missing: $line"; }
done
echo "hexra-p11-list: token, key pair, certificate, data object and secret key with their URIs"

status=0
HEXRA_P11_PIN=999999 p11_tool hexra-p11-list >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "a wrong PIN exited $status"
grep -q "C_Login: CKR_PIN_INCORRECT" "$work/err" || { cat "$work/err" >&2; fail "no CKR_PIN_INCORRECT"; }
if grep -q 999999 "$work/out" "$work/err"; then fail "the PIN was printed"; fi
echo "a wrong PIN: C_Login: CKR_PIN_INCORRECT, exit 1"
