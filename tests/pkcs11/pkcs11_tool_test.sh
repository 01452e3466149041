#!/bin/bash
# Drives libhexra's PKCS#11 module with OpenSC's pkcs11-tool against a fresh
# simulated device and checks the results with openssl. Every step prints one
# PASS or FAIL line; the script fails when any step failed.
# Usage: pkcs11_tool_test.sh HEXRA_SIM HIDSIM_DIR LIBHEXRA
# HEXRA_P11_TOOL_PRELOAD, HEXRA_P11_TOOL_ASAN_OPTIONS: LD_PRELOAD and
# ASAN_OPTIONS of pkcs11-tool only (the sanitizer runtimes when the module is
# sanitizer-built); the simulator keeps the environment's.
set -u
sim=$1 hidsim=$2 lib=$3
serial=5C00000000F1
so_pin=87654321
user_pin=123456

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    "$sim" ctl --dir "$dir/sim" quit >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/home" "$dir/work"
export HOME="$dir/home"
w=$dir/work

start_sim() {
  "$sim" serve --dir "$dir/sim" --serial "$serial" >>"$dir/sim.out" 2>>"$dir/sim.err" &
  pid=$!
  if ! "$sim" wait --dir "$dir/sim" --timeout 10; then
    echo "FAIL: simulator did not start" >&2
    cat "$dir/sim.err" >&2
    exit 1
  fi
}
# Sessions live on the device: a pkcs11-tool killed before its exit handler
# ran leaves its session open and, once it logged in, the token logged in. A
# restart on the same directory keeps the token and ends the sessions.
restart_sim() {
  "$sim" ctl --dir "$dir/sim" quit >/dev/null 2>&1 || kill "$pid"
  wait "$pid" 2>/dev/null
  start_sim
}
start_sim

# pkcs11-tool with the module; its output goes to $w/out.
p11() {
  HEXRA_SIM_DIR="$dir/sim" LD_LIBRARY_PATH="$hidsim" HEXRA_SERIAL="$serial" \
    LD_PRELOAD="${HEXRA_P11_TOOL_PRELOAD:-}" \
    ASAN_OPTIONS="${HEXRA_P11_TOOL_ASAN_OPTIONS:-${ASAN_OPTIONS:-}}" \
    pkcs11-tool --module "$lib" "$@" >"$w/out" 2>&1
}
user() { p11 --login --pin "$user_pin" "$@"; }

failures=0
step_failed=0
# step NAME FUNCTION: runs FUNCTION, which fails when it returns non-zero or
# called `fail` anywhere; a failure shows why and pkcs11-tool's last output.
step() {
  local name=$1
  shift
  step_failed=0
  if "$@" 2>"$w/why" && [ "$step_failed" -eq 0 ]; then
    echo "PASS: $name"
  else
    echo "FAIL: $name"
    sed 's/^/    /' "$w/why"
    echo "    last pkcs11-tool output:"
    sed 's/^/    | /' "$w/out"
    failures=$((failures + 1))
    [ -z "$pid" ] || restart_sim
  fi
}
fail() {
  echo "$*" >&2
  step_failed=1
  return 1
}
has() { grep -q -- "$1" "$w/out" || fail "output lacks '$1'"; }

show_info() {
  p11 --show-info || fail "status $?"
  has "Cryptoki version 2.40" && has "Manufacturer " && has "Library "
}

list_slots() {
  p11 --list-slots || fail "status $?"
  has "Slot 0 (0x0): Hexra HSM token slot" && has "token state:   uninitialized"
}

list_mechanisms() {
  p11 --list-mechanisms || fail "status $?"
  cp "$w/out" "$w/mechanisms"
  local m
  for m in ECDSA ECDSA-SHA256 SHA256 SHA-1 AES-CBC AES-CBC-PAD AES-ECB AES-KEY-GEN \
           ECDSA-KEY-PAIR-GEN ECDH1-DERIVE SHA256-HMAC; do
    grep -Eq "^ *$m( |,|$)" "$w/mechanisms" || fail "no $m in the mechanism list" || return 1
  done
}

init_token() {
  p11 --init-token --label hexra-p11-test --so-pin "$so_pin" || fail "status $?"
  p11 --list-slots || fail "list-slots status $?"
  has "token label        : hexra-p11-test" && has "token initialized"
}

init_pin() {
  p11 --login --login-type so --so-pin "$so_pin" --init-pin --new-pin "$user_pin" ||
    fail "status $?"
  p11 --list-slots || fail "list-slots status $?"
  has "PIN initialized"
}

login() {
  user --list-objects || fail "status $?"
  p11 --login --pin 000000 --list-objects && fail "a wrong PIN was accepted"
  has "CKR_PIN_INCORRECT" || return 1
  restart_sim  # the aborted run's session
}

keypairgen() {
  user --keypairgen --key-type EC:prime256v1 --id 01 --label ec-key || fail "status $?"
  has "Private Key Object; EC" && has "Public Key Object; EC"
}

sign_ecdsa() {
  head -c 1000 /dev/urandom >"$w/data"
  openssl dgst -sha256 -binary "$w/data" >"$w/digest"
  user --sign --mechanism ECDSA --id 01 --signature-format openssl \
    --input-file "$w/digest" --output-file "$w/sig" || fail "sign status $?"
  p11 --read-object --type pubkey --id 01 --output-file "$w/pub.der" ||
    fail "read-object status $?"
  openssl pkey -pubin -inform DER -in "$w/pub.der" -noout -text >"$w/pub.txt" 2>&1 ||
    fail "public key is no DER SubjectPublicKeyInfo"
  grep -q "prime256v1" "$w/pub.txt" || fail "public key is not on P-256"
  openssl pkeyutl -verify -pubin -keyform DER -inkey "$w/pub.der" \
    -in "$w/digest" -sigfile "$w/sig" >"$w/verify" 2>&1 || fail "openssl: $(cat "$w/verify")"
  # a signature over another digest must not verify
  openssl dgst -sha256 -binary "$w/digest" >"$w/other"
  if openssl pkeyutl -verify -pubin -keyform DER -inkey "$w/pub.der" \
       -in "$w/other" -sigfile "$w/sig" >/dev/null 2>&1; then
    fail "the signature verifies another digest too"
  fi
}

sign_ecdsa_sha256() {
  user --sign --mechanism ECDSA-SHA256 --id 01 --signature-format openssl \
    --input-file "$w/data" --output-file "$w/sig256" || fail "sign status $?"
  openssl dgst -sha256 -verify "$w/pub.der" -keyform DER -signature "$w/sig256" \
    "$w/data" >"$w/verify" 2>&1 || fail "openssl: $(cat "$w/verify")"
}

hash_sha256() {
  local size
  for size in 0 1 1500 5000; do
    head -c "$size" /dev/urandom >"$w/hdata"
    p11 --hash --mechanism SHA256 --input-file "$w/hdata" --output-file "$w/hash" ||
      fail "$size bytes: status $?" || return 1
    [ "$(od -An -tx1 -v "$w/hash" | tr -d ' \n')" = \
      "$(openssl dgst -sha256 -r "$w/hdata" | cut -d' ' -f1)" ] ||
      fail "$size bytes: digest differs from openssl's" || return 1
  done
}

generate_random() {
  local n
  for n in 1 32 1500 4000; do
    p11 --generate-random "$n" --output-file "$w/random" || fail "$n bytes: status $?" || return 1
    [ "$(stat -c %s "$w/random")" -eq "$n" ] ||
      fail "$n bytes asked, $(stat -c %s "$w/random") given" || return 1
  done
  # 4000 random bytes: not one repeated block
  [ "$(od -An -tx1 -v -w16 "$w/random" | sort | uniq -d | wc -l)" -eq 0 ] ||
    fail "repeated 16-byte blocks in 4000 random bytes"
}

list_objects() {
  p11 --list-objects || fail "status $?"
  has "Public Key Object; EC" && has "label:      ec-key"
  grep -q "Private Key Object" "$w/out" && fail "private key listed without login"
  user --list-objects || fail "login status $?"
  has "Private Key Object; EC" && has "Public Key Object; EC"
}

aes_keygen() {
  user --keygen --key-type AES:32 --id 02 --label aes-key || fail "status $?"
  has "Secret Key Object; AES"
  user --list-objects --type secrkey || fail "list status $?"
  has "label:      aes-key"
}

iv=000102030405060708090a0b0c0d0e0f
# Encrypt/decrypt round trips with a generated key, with and without padding,
# over more data than one frame carries.
aes_round_trip() {
  head -c 3001 /dev/urandom >"$w/plain"
  user --encrypt --mechanism AES-CBC-PAD --id 02 --iv "$iv" \
    --input-file "$w/plain" --output-file "$w/ct" || fail "encrypt status $?"
  [ "$(stat -c %s "$w/ct")" -eq 3008 ] || fail "ciphertext of $(stat -c %s "$w/ct") bytes"
  cmp -s "$w/plain" "$w/ct" && fail "ciphertext equals plaintext"
  user --decrypt --mechanism AES-CBC-PAD --id 02 --iv "$iv" \
    --input-file "$w/ct" --output-file "$w/back" || fail "decrypt status $?"
  cmp -s "$w/plain" "$w/back" || fail "AES-CBC-PAD round trip differs"
  head -c 2048 /dev/urandom >"$w/plain16"
  user --encrypt --mechanism AES-CBC --id 02 --iv "$iv" \
    --input-file "$w/plain16" --output-file "$w/ct16" || fail "AES-CBC encrypt status $?"
  user --decrypt --mechanism AES-CBC --id 02 --iv "$iv" \
    --input-file "$w/ct16" --output-file "$w/back16" || fail "AES-CBC decrypt status $?"
  cmp -s "$w/plain16" "$w/back16" || fail "AES-CBC round trip differs"
}

# A known key written to the token: its ciphertext equals openssl's, and it
# decrypts openssl's.
aes_known_key() {
  local key=603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4
  printf "$(sed 's/../\\x&/g' <<<"$key")" >"$w/key.bin"
  user --write-object "$w/key.bin" --type secrkey --key-type AES:32 --id 03 \
    --label known-aes --usage-decrypt || fail "write-object status $?"
  user --encrypt --mechanism AES-CBC-PAD --id 03 --iv "$iv" \
    --input-file "$w/plain" --output-file "$w/ct-known" || fail "encrypt status $?"
  openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$w/plain" -out "$w/ct-openssl" ||
    fail "openssl enc status $?"
  cmp -s "$w/ct-known" "$w/ct-openssl" || fail "ciphertext differs from openssl's"
  openssl enc -aes-256-cbc -K "$key" -iv "$iv" -nopad -in "$w/plain16" -out "$w/ct16-openssl"
  user --decrypt --mechanism AES-CBC --id 03 --iv "$iv" \
    --input-file "$w/ct16-openssl" --output-file "$w/back-known" || fail "decrypt status $?"
  cmp -s "$w/plain16" "$w/back-known" || fail "openssl's ciphertext decrypts to something else"
}

# pkcs11-tool's self test: random numbers (C_SeedRandom is not offered),
# digests, and the RSA-only signature, verification and decryption tests,
# which skip the EC key. It reports no error.
self_test() {
  p11 --test --login --pin "$user_pin"
  local status=$?
  [ "$status" -eq 0 ] || fail "status $status" || return 1
  has "No errors" && has "seeding (C_SeedRandom) not supported" && has "seems to be OK" &&
    has "all 4 digest functions seem to work" && has "SHA256: OK"
}

step "--show-info" show_info
step "--list-slots (uninitialised token)" list_slots
step "--list-mechanisms" list_mechanisms
step "--init-token" init_token
step "--init-pin" init_pin
step "--login (user PIN, wrong PIN)" login
step "--keypairgen EC:prime256v1" keypairgen
step "--sign ECDSA, verified by openssl" sign_ecdsa
step "--sign ECDSA-SHA256, verified by openssl" sign_ecdsa_sha256
step "--hash SHA256 equals openssl dgst" hash_sha256
step "--generate-random" generate_random
step "--list-objects" list_objects
step "--keygen AES:32" aes_keygen
step "--encrypt/--decrypt AES-CBC-PAD, AES-CBC round trip" aes_round_trip
step "--write-object AES key, ciphertext equals openssl enc" aes_known_key
step "--test --login" self_test

# The simulator stops cleanly, without sanitizer reports (leaks show at exit).
simulator_exit() {
  "$sim" ctl --dir "$dir/sim" quit >/dev/null || fail "quit status $?"
  wait "$pid"
  local status=$?
  pid=
  [ "$status" -eq 0 ] || fail "simulator exit status $status"
  if grep -E "ERROR: (Address|Leak)Sanitizer|runtime error:" "$dir/sim.err" >&2; then
    fail "sanitizer reports in the simulator's output"
  fi
}
step "simulator exit" simulator_exit

if [ "$failures" -ne 0 ]; then
  echo "$failures step(s) failed"
  exit 1
fi
echo "all steps passed"
