// libhexra_tolk end to end against the simulator's TOLK engine, through the
// unmodified libhexra and the simulated hidapi. The host side of the
// encrypted channel (ECDH, HKDF, AES) is done here with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>

#include "hexra/tolk.h"
#include "tolk_host.h"
#include "tolk_pki.h"

namespace {

using namespace tolk_host;
using namespace tolk_pki;

// The tests pass the library a 32-byte SHA-256 of the PIN, not its digits.
const Bytes kPin = sha256(B("2468"));
const Bytes kWrong = sha256(B("1357"));

// A call that must succeed as a call; returns the device's status byte.
#define TOLK(call)                     \
  [&] {                                \
    tolk_status_t st_ = 0xEE;          \
    EXPECT_EQ(call, SUCCESS) << #call; \
    return static_cast<unsigned>(st_); \
  }()

// The single-key channel of one key agreement.
struct Channel {
  HostKey host;
  // pub is initialised from host, and members are initialised in the order they are declared, so
  // host has to stay above it.
  Bytes pub = host.pub(), key;
  Channel() {
    Bytes device_pub(65);
    // st_ is the variable declared inside the TOLK lambda, so it can only be named within the
    // macro's argument. It starts at 0xEE, which makes a call that never writes its status stand
    // out.
    EXPECT_EQ(TOLK(hexra_tolk_get_key_agreement(device_pub.data(), &st_)), TOLK_OK);
    // Both sides derive this key from the ECDH secret. It protects the PIN hash on the way to the
    // device and the token on the way back.
    key = hkdf(host.agree(device_pub), "TOLK-uv-aes-v2");
  }
  // (IV, encrypted PIN hash)
  std::pair<Bytes, Bytes> encrypt(const Bytes &pin) const {
    // A fresh IV for each call lets one Channel encrypt more than once under the same key, as the
    // PIN change below does.
    Bytes iv = random(16);
    return {iv, aes(true, key, iv, pin)};
  }
};

// Authenticates over a new key agreement and returns the decrypted token, or empty Bytes when the
// device refuses. Refusal is not a test failure here, so callers that expect it pass status and
// retries to look at the outcome.
Bytes encrypted_token(const Bytes &pin, unsigned *status = nullptr,
                      std::uint32_t *retries = nullptr) {
  Channel ch;
  auto [iv, enc] = ch.encrypt(pin);
  Bytes token_iv(16), token_enc(32);
  // The count is 8 at most in these tests, so 99 would show that the library had not written it.
  std::uint32_t left = 99;
  unsigned st = TOLK(hexra_tolk_uv_authenticate_enc(
      ch.pub.data(), iv.data(), enc.data(), token_iv.data(), token_enc.data(), &left, &st_));
  if (status) *status = st;
  if (retries) *retries = left;
  return st == TOLK_OK ? aes(false, ch.key, token_iv, token_enc) : Bytes{};
}

// A device with a PIN set over the encrypted channel and a token.
struct Provisioned : Device {
  Bytes token;
  explicit Provisioned(const std::string &spec = "", std::vector<std::string> extra = {})
      : Device(spec, std::move(extra)) {
    // The Device base is constructed first, so the simulator is there to answer this agreement.
    // encrypted_token then makes a second agreement of its own, and the channel used for setup is
    // not used again.
    Channel ch;
    auto [iv, enc] = ch.encrypt(kPin);
    EXPECT_EQ(TOLK(hexra_tolk_auth_setup_enc(ch.pub.data(), iv.data(), enc.data(), &st_)), TOLK_OK);
    token = encrypted_token(kPin);
  }
  // Uses the token obtained at construction. Empty user info becomes a null pointer with length 0,
  // which generates a key without that field.
  unsigned manage(const char *label, std::uint8_t action, const Bytes &user_info = {}) {
    return TOLK(hexra_tolk_ask_manage_ex(token.data(), label, action, KEY_ECDSA_P256,
                                         user_info.empty() ? nullptr : user_info.data(),
                                         static_cast<std::uint32_t>(user_info.size()), &st_));
  }
};

// session and response are value-initialised. After a refusal the session is still all zero and
// must not be signed with, but response can still be read for the retry count.
struct Opened {
  unsigned status;
  SignSessionT session{};
  SessionResponseT response{};
};

// Opens a signing session for one key: agree on a secret, derive an encryption and a MAC key,
// authenticate with the encrypted PIN hash, then decrypt the token and load it into the session. A
// uv_window of 0 gives UV_SESSION_DEFAULT_MS, while 1000 gives 1000 ms.
Opened open_session(const Bytes &pin, const char *label, std::uint8_t policy,
                    std::uint32_t uv_window = 0, std::uint32_t up_window = 0) {
  Opened out;
  HostKey host;
  Bytes device_pub(65), kEnc(32), kMac(32);
  EXPECT_EQ(TOLK(hexra_tolk_get_key_agreement(device_pub.data(), &st_)), TOLK_OK);
  Bytes shared = host.agree(device_pub);
  EXPECT_EQ(hexra_tolk_derive_session_keys(shared.data(), kEnc.data(), kMac.data()), SUCCESS);
  // Checks the library's derivation against OpenSSL's HKDF. The label differs from the one in
  // Channel, so the two schemes get different keys even from the same secret.
  EXPECT_EQ(kEnc, hkdf(shared, "TOLK-uv-enc-v3"));
  Bytes iv = random(16), enc = aes(true, kEnc, iv, pin), pub = host.pub();
  // The fields are positional and in another order than this function's parameters: uv_window
  // comes before the policy and up_window after it.
  SessionOptionsT options{label, uv_window, policy, up_window};
  out.status = TOLK(hexra_tolk_uv_authenticate_session_enc(
      pub.data(), iv.data(), enc.data(), kMac.data(), &options, &out.response, &st_));
  if (out.status != TOLK_OK) return out;
  Bytes token_iv(out.response.token_iv, out.response.token_iv + 16);
  Bytes token_enc(out.response.token_enc, out.response.token_enc + 32);
  Bytes token = aes(false, kEnc, token_iv, token_enc);
  // The session is built from the same options and response as the authentication, plus the token,
  // which the device sent only in encrypted form.
  EXPECT_EQ(hexra_tolk_sign_session_init(&out.session, token.data(), &options, &out.response),
            SUCCESS);
  return out;
}

struct Signed {
  unsigned status;
  Bytes evidence, sig;
};

// The session is taken by reference because each accepted signature advances its next_sequence.
// Signing with a copy would leave the caller's number behind, and the device would answer
// TOLK_SESSION_SEQUENCE.
Signed session_sign(SignSessionT &s, const Bytes &hash, const Bytes &info = {}) {
  Signed out{0, Bytes(EV_MAX_LEN), Bytes(64)};
  std::uint32_t len = 0;
  out.status =
      TOLK(hexra_tolk_ask_sign_session(&s, hash.data(), info.empty() ? nullptr : info.data(),
                                       static_cast<std::uint32_t>(info.size()), out.evidence.data(),
                                       EV_MAX_LEN, &len, out.sig.data(), &st_));
  // The buffer is allocated at EV_MAX_LEN and cut to the length written, because the signature is
  // over exactly those bytes and trailing zeros would make verification fail.
  out.evidence.resize(len);
  return out;
}

// Signs with the token alone, without a session or payload info. This path needs the button: with
// no press it ends in TOLK_USER_ACTION_TIMEOUT.
Signed single_sign(const Bytes &token, const char *label, const Bytes &hash) {
  Signed out{0, Bytes(EV_MAX_LEN), Bytes(64)};
  std::uint32_t len = 0;
  out.status =
      TOLK(hexra_tolk_ask_sign(token.data(), label, hash.data(), nullptr, 0, out.evidence.data(),
                               EV_MAX_LEN, &len, out.sig.data(), &st_));
  out.evidence.resize(len);
  return out;
}

// Reads the key's certificate and returns the public key inside it. The certificate is only parsed
// here; a caller that wants to check its signature gets the raw bytes through cert_out.
Bytes ask_pub(const char *label, Bytes *cert_out = nullptr) {
  Bytes cert(CERT_ORG_MAX);
  std::uint32_t len = 0;
  EXPECT_EQ(TOLK(hexra_tolk_cert_read(CERT_ASK, label, cert.data(), CERT_ORG_MAX, &len, &st_)),
            TOLK_OK);
  cert.resize(len);
  AskCertT parsed{};
  EXPECT_EQ(hexra_tolk_ask_cert_parse(cert.data(), len, &parsed), SUCCESS);
  if (cert_out) *cert_out = cert;
  return Bytes(parsed.ask_pub, parsed.ask_pub + 65);
}

Bytes dik_pub() {
  Bytes pub(65);
  EXPECT_EQ(TOLK(hexra_tolk_dik_pubkey_read(pub.data(), &st_)), TOLK_OK);
  return pub;
}

TEST(TolkLibrary, InfoAndSessionCapabilities) {
  Device dev;
  InfoT info{};
  ASSERT_EQ(TOLK(hexra_tolk_get_info(&info, &st_)), TOLK_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.serial)), dev.serial());
  // Versions are packed one byte per part, so 0.4.0 reads 0x000400 and protocol 1.3 reads 0x0103.
  EXPECT_EQ(info.tolk_version, 0x000400u);
  EXPECT_EQ(info.proto_ver, 0x0103);
  EXPECT_EQ(info.uv_status, 0);
  EXPECT_EQ(info.build_flags, 0);
  SessionCapabilitiesT caps{};
  ASSERT_EQ(TOLK(hexra_tolk_get_session_capabilities(&caps, &st_)), TOLK_OK);
  EXPECT_EQ(caps.sign_policies, 7);
  EXPECT_EQ(caps.max_uv_window_ms, UV_SESSION_MAX_MS);
}

TEST(TolkLibrary, OldDevicesAreRecognised) {
  Device dev("tolk=0.3.0,proto=1.2,policies=3,dev");
  InfoT info{};
  ASSERT_EQ(TOLK(hexra_tolk_get_info(&info, &st_)), TOLK_OK);
  EXPECT_EQ(info.tolk_version, 0x000300u);
  EXPECT_EQ(info.build_flags & BUILD_FLAG_DEV_MODE, BUILD_FLAG_DEV_MODE);
  SessionCapabilitiesT caps{};
  tolk_status_t st = 0;
  // Called without TOLK because the return value is not SUCCESS. caps is still filled in, so a
  // caller can read the protocol version and policies that led to E_UNSUPPORT.
  EXPECT_EQ(hexra_tolk_get_session_capabilities(&caps, &st), E_UNSUPPORT);
  EXPECT_EQ(caps.proto_ver, 0x0102);
  EXPECT_EQ(caps.sign_policies, 3);
}

TEST(TolkLibrary, PinVerificationRetriesLockAndChange) {
  Provisioned dev;
  ASSERT_EQ(dev.token.size(), 32u);
  // The refused setup must not replace the PIN: the block below still authenticates with kPin.
  EXPECT_EQ(TOLK(hexra_tolk_auth_setup(kWrong.data(), &st_)), TOLK_UV_ALREADY_SET);

  // A change under one agreement: verification, then AUTH_UPDATE.
  Bytes new_pin = sha256(B("8642"));
  {
    // Both steps share this channel. The token won with the old PIN authorises the update, and the
    // new hash travels under the same key with its own IV.
    Channel ch;
    auto [iv, enc] = ch.encrypt(kPin);
    Bytes token_iv(16), token_enc(32);
    ASSERT_EQ(
        TOLK(hexra_tolk_uv_authenticate_enc(ch.pub.data(), iv.data(), enc.data(), token_iv.data(),
                                            token_enc.data(), nullptr, &st_)),
        TOLK_OK);
    Bytes token = aes(false, ch.key, token_iv, token_enc);
    auto [iv2, enc2] = ch.encrypt(new_pin);
    EXPECT_EQ(TOLK(hexra_tolk_auth_update_enc(token.data(), ch.pub.data(), iv2.data(), enc2.data(),
                                              &st_)),
              TOLK_OK);
  }
  Bytes token(32);
  std::uint32_t retries = 0;
  // The new PIN is accepted through the unencrypted call, so both ways in check the same stored
  // PIN.
  EXPECT_EQ(TOLK(hexra_tolk_uv_authenticate(new_pin.data(), token.data(), &retries, &st_)),
            TOLK_OK);
  EXPECT_EQ(retries, 8u);
  // Puts kPin back, so that the attempt after the lockout is made with the correct PIN.
  EXPECT_EQ(TOLK(hexra_tolk_auth_update(token.data(), kPin.data(), &st_)), TOLK_OK);

  unsigned status = 0;
  // Of the eight tries, seven wrong ones leave 7 down to 1 and answer TOLK_UV_REQUIRED. The eighth
  // leaves 0 and already reports TOLK_UV_LOCKED itself.
  for (std::uint32_t left = 7; left >= 1; --left) {
    encrypted_token(kWrong, &status, &retries);
    EXPECT_EQ(status, TOLK_UV_REQUIRED);
    EXPECT_EQ(retries, left);
  }
  encrypted_token(kWrong, &status, &retries);
  EXPECT_EQ(status, TOLK_UV_LOCKED);
  EXPECT_EQ(retries, 0u);
  // Once locked, even the correct PIN is refused.
  encrypted_token(kPin, &status, nullptr);
  EXPECT_EQ(status, TOLK_UV_LOCKED);
  InfoT info{};
  ASSERT_EQ(TOLK(hexra_tolk_get_info(&info, &st_)), TOLK_OK);
  EXPECT_EQ(info.uv_status, 2);
}

TEST(TolkLibrary, KeysCertificatesAttestationsAndCounters) {
  Provisioned dev;
  Bytes user_info(ASK_USER_INFO_LEN, 0);
  user_info[0] = 0xD1;
  EXPECT_EQ(dev.manage("witness", ASK_ACT_GENERATE, user_info), TOLK_OK);
  EXPECT_EQ(dev.manage("witness", ASK_ACT_GENERATE), TOLK_ASK_EXISTS);
  // With witness already stored, k1 to k7 bring the total to the limit of eight, so k8 has no
  // room.
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(dev.manage(("k" + std::to_string(i)).c_str(), ASK_ACT_GENERATE), TOLK_OK);
  }
  EXPECT_EQ(dev.manage("k8", ASK_ACT_GENERATE), TOLK_STORAGE_FULL);
  EXPECT_EQ(dev.manage("k7", ASK_ACT_DELETE), TOLK_OK);
  EXPECT_EQ(dev.manage("k7", ASK_ACT_DELETE), TOLK_ASK_NOT_FOUND);
  EXPECT_EQ(dev.manage("k6", ASK_ACT_DISABLE), TOLK_OK);

  char labels[8][24] = {};
  std::uint32_t count = 0;
  ASSERT_EQ(TOLK(hexra_tolk_ask_list(labels, 8, &count, &st_)), TOLK_OK);
  // Deleting k7 leaves seven keys. The disabled k6 is still listed, at index 6 because witness
  // holds index 0.
  ASSERT_EQ(count, 7u);
  EXPECT_STREQ(labels[0], "witness");
  EXPECT_STREQ(labels[6], "k6");
  AskInfoT info{};
  ASSERT_EQ(TOLK(hexra_tolk_ask_get_info("k6", &info, &st_)), TOLK_OK);
  EXPECT_EQ(info.status, 2);
  // witness was generation 1 and k1 generation 2, which makes k6 the seventh. The refused second
  // witness in between did not use up a number.
  EXPECT_EQ(info.gen_counter, 7u);
  EXPECT_EQ(TOLK(hexra_tolk_ask_get_info("nope", &info, &st_)), TOLK_ASK_NOT_FOUND);

  Bytes cert;
  Bytes pub = ask_pub("witness", &cert);
  AskCertT parsed{};
  ASSERT_EQ(
      hexra_tolk_ask_cert_parse(cert.data(), static_cast<std::uint32_t>(cert.size()), &parsed),
      SUCCESS);
  EXPECT_STREQ(parsed.label, "witness");
  EXPECT_EQ(parsed.has_user_info, 1);
  EXPECT_EQ(parsed.user_info[0], 0xD1);
  Bytes body(parsed.body, parsed.body + parsed.body_len);
  Bytes dik = dik_pub();
  // body has to be the exact signed bytes from the certificate; a CBOR map encoded again could
  // differ and fail to verify.
  EXPECT_TRUE(verify(dik, cat({B("TOLK-AC1"), body}), Bytes(parsed.sig, parsed.sig + 64)));

  Bytes nonce = random(32), sig(64);
  ASSERT_EQ(TOLK(hexra_tolk_ask_attestation("witness", nonce.data(), 32, sig.data(), &st_)),
            TOLK_OK);
  EXPECT_TRUE(verify(pub, cat({B("TOLK-AA1"), nonce}), sig));
  std::uint32_t counter = 0;
  ASSERT_EQ(TOLK(hexra_tolk_dik_attestation(nonce.data(), 32, sig.data(), &counter, &st_)),
            TOLK_OK);
  EXPECT_EQ(counter, 1u);
  // The counter the call returned, 1, sits between the tag and the nonce as four big-endian bytes,
  // so it cannot be altered without breaking the signature.
  EXPECT_TRUE(verify(dik, cat({B("TOLK-DA1"), Bytes{0, 0, 0, 1}, nonce}), sig));
  std::uint32_t value = 99;
  ASSERT_EQ(TOLK(hexra_tolk_get_counter(CTR_DIK, nullptr, &value, &st_)), TOLK_OK);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(TOLK(hexra_tolk_get_counter(CTR_ASK, "witness", &value, &st_)), TOLK_OK);
  // witness has made an attestation by now, yet its own counter is still 0: attestations do not
  // move it.
  EXPECT_EQ(value, 0u);
}

TEST(TolkLibrary, DevicesBefore040AcceptButIgnoreUserInfo) {
  Provisioned dev("tolk=0.3.0");
  // The old device reports success, so a caller learns that the user info was dropped only from
  // has_user_info in the certificate.
  EXPECT_EQ(dev.manage("k", ASK_ACT_GENERATE, Bytes(ASK_USER_INFO_LEN, 1)), TOLK_OK);
  Bytes cert;
  ask_pub("k", &cert);
  AskCertT parsed{};
  ASSERT_EQ(
      hexra_tolk_ask_cert_parse(cert.data(), static_cast<std::uint32_t>(cert.size()), &parsed),
      SUCCESS);
  EXPECT_EQ(parsed.has_user_info, 0);
}

TEST(TolkLibrary, ChainInjectReadVerifyAndLock) {
  Provisioned dev;
  Pki pki = provision(dev);
  auto inject = [&](std::uint8_t slot, const Bytes &der, const Bytes &token) {
    return TOLK(hexra_tolk_cert_inject(slot, der.data(), static_cast<std::uint32_t>(der.size()),
                                       token.empty() ? nullptr : token.data(), &st_));
  };
  EXPECT_EQ(inject(CERT_ORG, pki.device, {}), TOLK_UV_REQUIRED);
  EXPECT_EQ(inject(CERT_ORG, pki.device, dev.token), TOLK_OK);
  EXPECT_EQ(inject(CERT_ROOT_CA, pki.root, dev.token), TOLK_OK);
  EXPECT_EQ(inject(CERT_INTER_CA, pki.inter, dev.token), TOLK_OK);
  // The issuing certificate is still missing. Once CERT_ISSUING_CA_0 is in, the lock succeeds with
  // CERT_ISSUING_CA_1 empty, so the second issuing slot is optional.
  EXPECT_EQ(TOLK(hexra_tolk_cert_chain_lock(dev.token.data(), nullptr, nullptr, &st_)),
            TOLK_CHAIN_INCOMPLETE);
  EXPECT_EQ(inject(CERT_ISSUING_CA_0, pki.issuing, dev.token), TOLK_OK);

  // cap is both the buffer size and the limit given to the library. The result is cut to the real
  // length so that it can be compared with the injected DER.
  auto read = [&](std::uint8_t slot, std::uint32_t cap) {
    Bytes out(cap);
    std::uint32_t len = 0;
    EXPECT_EQ(TOLK(hexra_tolk_cert_read(slot, nullptr, out.data(), cap, &len, &st_)), TOLK_OK);
    out.resize(len);
    return out;
  };
  EXPECT_EQ(read(CERT_ORG, CERT_ORG_MAX), pki.device);
  EXPECT_EQ(read(CERT_INTER_CA, CERT_CA_MAX), pki.inter);
  // Rebuilds the chain purely from bytes read back. The device certificate stays empty in the
  // struct because chain_verifies takes it as a separate argument.
  Pki from_device{read(CERT_ROOT_CA, CERT_CA_MAX),
                  read(CERT_INTER_CA, CERT_CA_MAX),
                  read(CERT_ISSUING_CA_0, CERT_CA_MAX),
                  {}};
  EXPECT_TRUE(chain_verifies(from_device, read(CERT_ORG, CERT_ORG_MAX)));

  ChainStatusT status{};
  ASSERT_EQ(TOLK(hexra_tolk_cert_chain_status(&status, &st_)), TOLK_OK);
  EXPECT_EQ(status.lock_state, CHAIN_UNLOCKED);
  // cert_len starts at the root, so index 1 is the intermediate certificate.
  EXPECT_EQ(status.cert_len[1], pki.inter.size());
  EXPECT_EQ(status.org_cert_present, 1);
  std::uint8_t mask = 0;
  Bytes hash(32);
  ASSERT_EQ(TOLK(hexra_tolk_cert_chain_lock(dev.token.data(), &mask, hash.data(), &st_)), TOLK_OK);
  // status was read before locking, so equal hashes and masks show that the lock froze the chain
  // as it was reported.
  EXPECT_EQ(Bytes(status.chain_hash, status.chain_hash + 32), hash);
  EXPECT_EQ(mask, status.slot_mask);
  EXPECT_EQ(TOLK(hexra_tolk_cert_chain_lock(dev.token.data(), nullptr, nullptr, &st_)),
            TOLK_CERT_LOCKED);
  EXPECT_EQ(inject(CERT_ISSUING_CA_1, pki.issuing, dev.token), TOLK_CERT_LOCKED);

  EXPECT_EQ(TOLK(hexra_tolk_device_init(&st_)), TOLK_OK);
  ASSERT_EQ(TOLK(hexra_tolk_cert_chain_status(&status, &st_)), TOLK_OK);
  EXPECT_EQ(status.lock_state, CHAIN_LOCKED) << "a production image keeps its chain";
  InfoT info{};
  ASSERT_EQ(TOLK(hexra_tolk_get_info(&info, &st_)), TOLK_OK);
  EXPECT_EQ(info.uv_status, 0);
}

TEST(TolkLibrary, SessionSignaturesVerifyAndBrokenSessionsAreRefused) {
  Provisioned dev;
  ASSERT_EQ(dev.manage("w", ASK_ACT_GENERATE), TOLK_OK);
  Bytes pub = ask_pub("w");
  Opened o = open_session(kPin, "w", UP_POLICY_NONE);
  ASSERT_EQ(o.status, TOLK_OK);
  EXPECT_EQ(o.session.uv_window_ms, UV_SESSION_DEFAULT_MS);
  // The starting sequence number is taken from the session and not assumed; only the step of one
  // per signature is checked.
  std::uint32_t first = o.session.next_sequence;
  Bytes hash = sha256(B("digest")), info = B("recording 7");
  for (int i = 0; i < 2; ++i) {
    Signed s = session_sign(o.session, hash, info);
    ASSERT_EQ(s.status, TOLK_OK);
    EXPECT_TRUE(verify(pub, s.evidence, s.sig)) << "ECDSA over the evidence bytes";
    EvidenceInfoT ev{};
    ASSERT_EQ(hexra_tolk_evidence_parse_v3(s.evidence.data(),
                                           static_cast<std::uint32_t>(s.evidence.size()), &ev),
              SUCCESS);
    // The key is new, so its counter reads 1 and then 2, one for each signature.
    EXPECT_EQ(ev.sign_counter, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(Bytes(ev.ask_pub_hash, ev.ask_pub_hash + 32), sha256(pub));
    EXPECT_EQ(Bytes(ev.payload_info, ev.payload_info + ev.payload_info_len), info);
  }
  EXPECT_EQ(o.session.next_sequence, first + 2);

  // A copy set back to the first number stands for a repeated request. o.session itself keeps the
  // right number for the expiry check below.
  SignSessionT stale = o.session;
  stale.next_sequence = first;
  EXPECT_EQ(session_sign(stale, hash).status, TOLK_SESSION_SEQUENCE);
  // Moves the simulated clock 1 ms past the window instead of waiting for it to run out.
  dev.ctl("advance " + dev.serial() + " " + std::to_string(UV_SESSION_DEFAULT_MS + 1));
  EXPECT_EQ(session_sign(o.session, hash).status, TOLK_SESSION_EXPIRED);

  Opened again = open_session(kPin, "w", UP_POLICY_NONE, 1000);
  ASSERT_EQ(again.status, TOLK_OK);
  EXPECT_EQ(again.session.uv_window_ms, 1000u);
  ASSERT_EQ(session_sign(again.session, hash).status, TOLK_OK);
  // A plain authentication ends the open session, although its window and sequence number are
  // still good. The status is TOLK_UV_REQUIRED, not TOLK_SESSION_EXPIRED.
  encrypted_token(kPin);
  EXPECT_EQ(session_sign(again.session, hash).status, TOLK_UV_REQUIRED);

  Opened wrong = open_session(kWrong, "w", UP_POLICY_NONE);
  EXPECT_EQ(wrong.status, TOLK_UV_REQUIRED);
  EXPECT_EQ(wrong.response.retries_remaining, 7u);
  // The PIN is correct here; an unknown label is refused when the session is opened, before
  // anything is signed.
  EXPECT_EQ(open_session(kPin, "absent", UP_POLICY_NONE).status, TOLK_ASK_NOT_FOUND);
}

TEST(TolkLibrary, PresenceWaitsForTheButtonOrTimesOut) {
  // The short button timeout keeps the case without a press from holding up the test.
  Provisioned dev("", {"--button-timeout-ms", "400"});
  ASSERT_EQ(dev.manage("w", ASK_ACT_GENERATE), TOLK_OK);
  Bytes hash = sha256(B("sign with presence"));
  EXPECT_EQ(single_sign(dev.token, "w", hash).status, TOLK_USER_ACTION_TIMEOUT);
  // The press is sent before the request because single_sign blocks until the device answers.
  dev.ctl("press " + dev.serial());
  Signed s = single_sign(dev.token, "w", hash);
  ASSERT_EQ(s.status, TOLK_OK);
  EXPECT_TRUE(verify(ask_pub("w"), s.evidence, s.sig));
  EvidenceInfoT ev{};
  ASSERT_EQ(hexra_tolk_evidence_parse_v3(s.evidence.data(),
                                         static_cast<std::uint32_t>(s.evidence.size()), &ev),
            SUCCESS);
  EXPECT_EQ(ev.auth_mode, AUTH_UV_DIRECT | AUTH_UP_DIRECT);

  // Under UP_POLICY_CACHED one press serves several signatures within up_window, here 10000 ms.
  // The second signature below gets no press of its own, and its evidence says AUTH_UP_CACHED.
  Opened cached = open_session(kPin, "w", UP_POLICY_CACHED, 0, 10000);
  ASSERT_EQ(cached.status, TOLK_OK);
  dev.ctl("press " + dev.serial());
  ASSERT_EQ(session_sign(cached.session, hash).status, TOLK_OK);
  Signed second = session_sign(cached.session, hash);
  ASSERT_EQ(second.status, TOLK_OK);
  ASSERT_EQ(hexra_tolk_evidence_parse_v3(second.evidence.data(),
                                         static_cast<std::uint32_t>(second.evidence.size()), &ev),
            SUCCESS);
  EXPECT_EQ(ev.auth_mode, AUTH_UV_SESSION | AUTH_UP_CACHED);

  // dev.token was issued before the session was opened and still authorises management afterwards.
  EXPECT_EQ(dev.manage("w", ASK_ACT_DISABLE), TOLK_OK);
  EXPECT_EQ(single_sign(dev.token, "w", hash).status, TOLK_ASK_DISABLED);
}

TEST(TolkLibrary, StateSurvivesARestart) {
  Provisioned dev;
  ASSERT_EQ(dev.manage("keep", ASK_ACT_GENERATE), TOLK_OK);
  Bytes pub = ask_pub("keep"), dik = dik_pub();
  unsigned status = 0;
  std::uint32_t retries = 0;
  // Uses up one try before the restart. A count kept only in memory would show 7 again afterwards,
  // where the test expects 6.
  encrypted_token(kWrong, &status, &retries);
  ASSERT_EQ(retries, 7u);

  dev.restart();
  EXPECT_EQ(dik_pub(), dik);
  EXPECT_EQ(ask_pub("keep"), pub);
  encrypted_token(kWrong, &status, &retries);
  EXPECT_EQ(retries, 6u);
  // Authenticates afresh after the restart, which shows that the stored PIN was kept along with
  // the keys and the retry count.
  Bytes token = encrypted_token(kPin);
  EXPECT_EQ(token.size(), 32u);
  Opened o = open_session(kPin, "keep", UP_POLICY_NONE);
  ASSERT_EQ(o.status, TOLK_OK);
  EXPECT_EQ(session_sign(o.session, Bytes(32, 1)).status, TOLK_OK);
}

}  // namespace
