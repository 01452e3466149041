/* libhexra_tolk: the TOLK command group of the Hexra HSM (feature 0x15).
 *
 * Every device command returns a vorn_status_t for the call itself and writes
 * the device's own answer to the caller's tolk_status_t: it is set to
 * TOLK_INTERNAL (127) just before the exchange and replaced by the reply's
 * status once a reply was decoded. A device refusal is SUCCESS with a
 * non-zero status byte. The command interface of libhexra must be open.
 * Records are plain C with natural alignment; the host binds them as laid
 * out here. */
#ifndef HEXRA_TOLK_H
#define HEXRA_TOLK_H

#include <stddef.h>
#include <stdint.h>

#include "hexra/status.h"
#include "hexra/tolk_cbor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device application status (reply key 0) ---------------------------- */
typedef uint8_t tolk_status_t;

/* The set is not contiguous: 0 to 18, then 113 to 128. A table indexed by status has to cover the
   gap between them. */
enum {
  TOLK_OK = 0,
  TOLK_NOT_PROVISIONED = 1,
  TOLK_UP_REQUIRED = 2,
  TOLK_UV_REQUIRED = 3,
  TOLK_UV_LOCKED = 4,
  TOLK_UV_NOT_SET = 5,
  TOLK_ASK_NOT_FOUND = 6,
  TOLK_ASK_DISABLED = 7,
  TOLK_ASK_EXISTS = 8,
  TOLK_CERT_INVALID = 9,
  TOLK_CERT_SLOT_USED = 10,
  TOLK_STORAGE_FULL = 11,
  TOLK_INVALID_PARAM = 12,
  TOLK_USER_ACTION_TIMEOUT = 13,
  TOLK_UV_ALREADY_SET = 14,
  TOLK_SESSION_EXPIRED = 15,
  TOLK_SESSION_SEQUENCE = 16,
  TOLK_CERT_LOCKED = 17,
  TOLK_CHAIN_INCOMPLETE = 18,
  TOLK_DEV_INTERNAL_KDF_HMAC = 113,
  TOLK_DEV_INTERNAL_PIN_AES = 114,
  TOLK_DEV_INTERNAL_TOKEN_RNG = 115,
  TOLK_DEV_INTERNAL_TOKEN_AES = 116,
  TOLK_DEV_INTERNAL_SESSION_ID_RNG = 117,
  TOLK_DEV_INTERNAL_RESPONSE_AUTH = 118,
  TOLK_DEV_INTERNAL_CONFIG_READ = 119,
  TOLK_DEV_INTERNAL_UV_FALLBACK = 120,
  TOLK_DEV_KDF_CURVE = 121,
  TOLK_DEV_KDF_ECDH = 122,
  TOLK_DEV_KDF_EXTRACT_HMAC = 123,
  TOLK_DEV_KDF_ENC_HMAC = 124,
  TOLK_DEV_KDF_MAC_HMAC = 125,
  TOLK_DEV_REQUEST_ENCODE = 126,
  /* Because this preset is non-zero, an exchange that fails before a reply is decoded cannot leave
     the caller looking at TOLK_OK. */
  TOLK_INTERNAL = 127,
  /* 128 lies above TOLK_INTERNAL, so a range test of 113 to 126 misses this device code. It also
     needs all eight bits: a binding that reads the status as a signed byte would see -128. */
  TOLK_DEV_REQUEST_HMAC = 128
};

/* ---- Sub-commands (frame byte 4; feature 0x15) --------------------------- */
#define TOLK_FEATURE 0x15u
/* These are wire values that must fit the single sub-command byte of the frame, so renumbering one
   changes which operation the device is asked to run. */
enum {
  TOLK_SUB_GET_INFO = 1,
  TOLK_SUB_DEVICE_INIT = 2,
  TOLK_SUB_CERT_INJECT_FACTORY = 3,
  TOLK_SUB_CERT_INJECT_ORG = 4,
  TOLK_SUB_CERT_READ = 5,
  TOLK_SUB_AUTH_SETUP = 6,
  TOLK_SUB_AUTH_UPDATE = 7,
  TOLK_SUB_UV_AUTHENTICATE = 8,
  TOLK_SUB_GET_KEY_AGREEMENT = 9,
  TOLK_SUB_ASK_MANAGE = 10,
  TOLK_SUB_ASK_LIST = 11,
  TOLK_SUB_ASK_GET_INFO = 12,
  TOLK_SUB_ASK_ATTESTATION = 13,
  TOLK_SUB_DIK_ATTESTATION = 14,
  TOLK_SUB_GET_COUNTER = 15,
  TOLK_SUB_ASK_SIGN = 16,
  TOLK_SUB_DIK_PUBKEY_READ = 17,
  TOLK_SUB_CERT_INJECT_CHAIN = 18,
  TOLK_SUB_CERT_CHAIN_LOCK = 19,
  TOLK_SUB_CERT_CHAIN_STATUS = 20
};

/* ---- Protocol constants --------------------------------------------------- */
#define SERIAL_LEN 16
#define PIN_HASH_LEN 32
/* Also the size of token_enc in SessionResponseT: the encrypted token is exactly as long as the
   plain one, two 16-byte blocks, with no room for padding. */
#define UV_TOKEN_LEN 32
#define IV_LEN 16
/* An uncompressed P-256 point: one prefix byte plus two 32-byte coordinates, 1 + 32 + 32 = 65. */
#define PUB_LEN 65
#define SIG_LEN 32 /* one half (r or s); signatures are 2 * SIG_LEN bytes */
#define PIN_RETRY_MAX 8
/* Counts characters without the terminator, which is why the records declare ASK_LABEL_MAX + 1 =
   24 bytes. 23 is also the longest string whose CBOR head is a single byte. */
#define ASK_LABEL_MAX 23
#define ASK_MAX_NUM 8
#define ASK_USER_INFO_LEN 192
/* Same packing as InfoT.tolk_version: 0.4.0 is 0x00000400, and 4 << 8 = 1024. The major number
   sits highest, so versions can be compared as plain integers. */
#define ASK_USER_INFO_MIN_TOLK_VERSION 1024 /* 0.4.0 */
#define SESSION_ID_LEN 16
#define EV3_FIXED_LEN 114
#define EV_FIXED_LEN EV3_FIXED_LEN
#define PAYLOAD_INFO_MAX 64
/* EV_FIXED_LEN + PAYLOAD_INFO_MAX, 114 + 64 = 178. It is written as a literal, so it has to be
   changed by hand when either part changes. */
#define EV_MAX_LEN 178
#define CERT_FACTORY_MAX 1022
#define CERT_ORG_MAX 2046
#define CERT_CA_MAX 1022
#define CHAIN_HASH_LEN 32
/* At this limit a 2046-byte certificate takes at least six chunks, five of 384 bytes (1920) and
   one of 126. A 1022-byte one takes three, the last of 254 bytes. */
#define TOLK_CERT_CHUNK_MAX 384
#define TOLK_REPLY_FRAME_LEN 456
/* What remains of a 456-byte reply frame after the 6-byte header and the 2-byte CRC: 456 - 8 =
   448. Change it together with TOLK_REPLY_FRAME_LEN. */
#define TOLK_REPLY_WINDOW 448

#define CERT_FACTORY 1
#define CERT_ORG 2
#define CERT_ASK 3
#define CERT_ROOT_CA 4
#define CERT_INTER_CA 5
#define CERT_ISSUING_CA_0 6
#define CERT_ISSUING_CA_1 7
/* Inclusive bounds over the four CA ids above, 4 to 7, as many as cert_len in ChainStatusT has
   entries. The ids must stay consecutive for a range test to work. */
#define CERT_CHAIN_FIRST 4
#define CERT_CHAIN_LAST 7
#define CHAIN_UNLOCKED 0
#define CHAIN_LOCKED 1
#define DS_CHAIN_IMAGE "TOLK-CHAIN1"

/* A policy number, not a bit mask. UP_POLICY_DEVICE_DEFAULT (0) and UP_POLICY_DEFAULT (3, the same
   as UP_POLICY_NONE) are different values, so a zeroed options record does not ask for
   UP_POLICY_DEFAULT. */
#define UP_POLICY_DEVICE_DEFAULT 0
#define UP_POLICY_DIRECT 1
#define UP_POLICY_CACHED 2
#define UP_POLICY_NONE 3
#define UP_POLICY_DEFAULT UP_POLICY_NONE
/* Bits for SessionCapabilitiesT.sign_policies. Policy number p from 1 to 3 matches bit 1 << (p -
   1), so UP_POLICY_NONE (3) becomes 4. Using the number itself as a mask would be wrong: 3 would
   match the DIRECT and CACHED bits. Policy 0 has no bit and must not be shifted. */
#define SIGN_POLICY_DIRECT 1
#define SIGN_POLICY_CACHED 2
#define SIGN_POLICY_NONE 4
/* 1,800,000 ms is 30 minutes. The default already equals the maximum, so a caller can only shorten
   the window from here. */
#define UV_SESSION_DEFAULT_MS 1800000u
#define UV_SESSION_MAX_MS 1800000u
#define PERMISSION_SINGLE_USE 1
#define PERMISSION_ASK_SIGN_SESSION 2

/* Two 2-bit fields share one byte: UP in bits 0 and 1, UV in bits 2 and 3. Mask first, then
   compare. For example 9 gives 9 & 3 = 1 (AUTH_UP_DIRECT) and 9 & 12 = 8 (AUTH_UV_SESSION). These
   numbers differ from UP_POLICY_*: none is 0 here but 3 there. */
#define AUTH_UP_NONE 0
#define AUTH_UP_DIRECT 1
#define AUTH_UP_CACHED 2
#define AUTH_UP_MASK 3
#define AUTH_UV_DIRECT 4
#define AUTH_UV_SESSION 8
#define AUTH_UV_MASK 12
/* The largest uint32_t, so an age holding it compares as older than nearly every window. Test for
   it before comparing an age with a window. */
#define AGE_NOT_APPLICABLE 0xFFFFFFFFu

#define ASK_ACT_GENERATE 1
#define ASK_ACT_DELETE 2
#define ASK_ACT_DISABLE 3
#define ASK_ACT_ENABLE 4
#define KEY_ECDSA_P256 1
#define CTR_DIK 1
#define CTR_ASK 2
#define BUILD_FLAG_DEV_MODE 1

/* ---- Records -------------------------------------------------------------- */
typedef struct {
  uint8_t device_status;
  /* Raw bytes with no space set aside for a terminator; print or compare them by SERIAL_LEN, not
     as a C string. */
  uint8_t serial[SERIAL_LEN];
  /* Needs 4-byte alignment, so three padding bytes follow the serial, which ends at 17, and this
     field starts at 20. */
  uint32_t tolk_version; /* 0x00MMmmpp */
  uint8_t dik_alg;
  uint8_t org_cert_present;
  uint8_t factory_cert_present;
  uint8_t uv_methods;
  uint8_t up_methods;
  uint8_t uv_status;  /* 0 no PIN, 2 locked */
  /* Version 1.2, for example, is 0x0102 = 258. */
  uint16_t proto_ver; /* major << 8 | minor */
  uint8_t build_flags;
} InfoT;

/* One padding byte after sign_policies brings the first window to offset 4. */
typedef struct {
  uint16_t proto_ver;
  uint8_t sign_policies; /* SIGN_POLICY_* bits */
  uint32_t max_uv_window_ms;
  uint32_t max_up_window_ms;
} SessionCapabilitiesT;

/* The fields add up to 43 bytes; the uint16_t array aligns the record to 2 and rounds it to 44. */
typedef struct {
  uint8_t slot_mask;
  uint8_t lock_state;
  uint16_t cert_len[4];
  uint8_t chain_hash[CHAIN_HASH_LEN];
  uint8_t org_cert_present;
} ChainStatusT;

/* Part copy, part view: the label, public key and user info sit in the record, while body and sig
   point into the parsed buffer. That buffer must stay alive and unchanged while they are used, and
   copying the record copies only the pointers. */
typedef struct {
  char label[ASK_LABEL_MAX + 1];
  uint8_t key2_value;
  uint8_t ask_pub[PUB_LEN];
  uint32_t key5_value;
  uint8_t has_user_info;
  uint8_t user_info[ASK_USER_INFO_LEN];
  const uint8_t *body; /* into the caller's certificate buffer */
  uint32_t body_len;
  const uint8_t *sig; /* 64 bytes, r then s, into the caller's buffer */
} AskCertT;

/* The same options go to hexra_tolk_uv_authenticate_session_enc and then to
   hexra_tolk_sign_session_init, so the string behind ask_label must stay valid across both calls. */
typedef struct {
  const char *ask_label;
  uint32_t requested_uv_window_ms;
  uint8_t requested_up_policy;
  uint32_t requested_up_window_ms;
} SessionOptionsT;

/* What the device granted, next to what SessionOptionsT requested; read the effective_* fields
   rather than assuming the request was met. The token is still encrypted here, and
   hexra_tolk_sign_session_init takes it as a separate argument. */
typedef struct {
  uint8_t token_iv[IV_LEN];
  uint8_t token_enc[UV_TOKEN_LEN];
  uint32_t retries_remaining;
  uint8_t session_id[SESSION_ID_LEN];
  uint32_t initial_sequence;
  uint32_t effective_uv_window_ms;
  uint8_t effective_up_policy;
  uint32_t effective_up_window_ms;
  uint8_t effective_policy_auth[32];
} SessionResponseT;

/* Host-side state of one signing session, passed non-const to hexra_tolk_ask_sign_session. Keep a
   single instance: a copy carries its own next_sequence, and the two would drift apart after a
   signature. It also holds the token itself, so its memory is as sensitive as the token. */
typedef struct {
  uint8_t token[UV_TOKEN_LEN];
  uint8_t session_id[SESSION_ID_LEN];
  char ask_label[ASK_LABEL_MAX + 1];
  uint32_t next_sequence; /* 0: the session is dead */
  uint32_t uv_window_ms;
  uint8_t up_policy;
  uint32_t up_window_ms;
} SignSessionT;

typedef struct {
  char label[ASK_LABEL_MAX + 1];
  uint8_t status;
  uint8_t key_type;
  uint32_t sign_counter;
  uint32_t gen_counter;
} AskInfoT;

/* The hashes and session id are held in the record, but payload_info borrows from the evidence
   buffer, which must outlive it. */
typedef struct {
  uint8_t auth_mode;
  uint8_t up_policy;
  uint8_t session_id[SESSION_ID_LEN];
  uint32_t session_sequence;
  uint32_t uv_age_ms;
  uint32_t uv_window_ms;
  uint32_t up_age_ms;
  uint32_t up_window_ms;
  uint32_t sign_counter;
  uint8_t ask_pub_hash[32];
  uint8_t payload_hash[32];
  const uint8_t *payload_info; /* into the caller's evidence buffer */
  uint32_t payload_info_len;
} EvidenceInfoT;

/* ---- Operations ----------------------------------------------------------- */
HEXRA_TOLK_API const char *hexra_tolk_get_version(uint32_t *major, uint32_t *minor,
                                                  uint32_t *patch);

/* information, capabilities, reset */
HEXRA_TOLK_API vorn_status_t hexra_tolk_get_info(InfoT *info, tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_get_session_capabilities(SessionCapabilitiesT *caps,
                                                                 tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_device_init(tolk_status_t *st);

/* certificate slots and chain lock */
HEXRA_TOLK_API vorn_status_t hexra_tolk_cert_inject(uint8_t cert_id, const uint8_t *der,
                                                    uint32_t der_len, const uint8_t *uv_token,
                                                    tolk_status_t *st);
/* For an application key certificate, keep the out buffer after this call:
   hexra_tolk_ask_cert_parse returns pointers into the data it is given. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_cert_read(uint8_t cert_id, const char *ask_label,
                                                  uint8_t *out, uint32_t cap, uint32_t *out_len,
                                                  tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_cert_chain_status(ChainStatusT *status, tolk_status_t *st);
/* slot_mask and chain_hash are outputs. No capacity is passed, so chain_hash must have room for
   CHAIN_HASH_LEN bytes. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_cert_chain_lock(const uint8_t *uv_token, uint8_t *slot_mask,
                                                        uint8_t *chain_hash, tolk_status_t *st);
/* Runs on the host alone, hence no tolk_status_t: the outcome is only in the return value. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_cert_parse(const uint8_t *data, uint32_t len,
                                                       AskCertT *cert);

/* PIN and user verification */
HEXRA_TOLK_API vorn_status_t hexra_tolk_auth_setup(const uint8_t *pin_hash, tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_auth_update(const uint8_t *uv_token,
                                                    const uint8_t *new_pin_hash, tolk_status_t *st);
/* The encrypted input has no length argument, so its size is fixed by the protocol. host_pub is
   PUB_LEN bytes and iv is IV_LEN bytes. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_auth_setup_enc(const uint8_t *host_pub, const uint8_t *iv,
                                                       const uint8_t *new_pin_enc,
                                                       tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_auth_update_enc(const uint8_t *uv_token,
                                                        const uint8_t *host_pub, const uint8_t *iv,
                                                        const uint8_t *new_pin_enc,
                                                        tolk_status_t *st);
/* token_out receives UV_TOKEN_LEN bytes with no capacity check possible, because no size is
   passed. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_uv_authenticate(const uint8_t *pin_hash, uint8_t *token_out,
                                                        uint32_t *retries_out, tolk_status_t *st);
/* First step of the *_enc calls: read the device's public key here, compute the shared secret with
   the host key pair, pass it to hexra_tolk_derive_session_keys, then encrypt the PIN hash and send
   it with host_pub and the IV. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_get_key_agreement(uint8_t *pub_out, tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_derive_session_keys(const uint8_t *shared,
                                                            uint8_t *k_enc_out, uint8_t *k_mac_out);
/* Unlike hexra_tolk_uv_authenticate, the token comes back encrypted, with its own IV in
   token_iv_out; the caller decrypts it before using it as uv_token. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_uv_authenticate_enc(
    const uint8_t *host_pub, const uint8_t *iv, const uint8_t *pin_hash_enc, uint8_t *token_iv_out,
    uint8_t *token_enc_out, uint32_t *retries_out, tolk_status_t *st);

/* signing sessions */
HEXRA_TOLK_API vorn_status_t hexra_tolk_uv_authenticate_session_enc(
    const uint8_t *host_pub, const uint8_t *iv, const uint8_t *pin_hash_enc, const uint8_t *k_mac,
    const SessionOptionsT *options, SessionResponseT *response, tolk_status_t *st);
/* Makes no device exchange. Call it after hexra_tolk_uv_authenticate_session_enc has succeeded
   with status TOLK_OK and the token has been decrypted; a response from a refused call holds no
   session to start from. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_sign_session_init(SignSessionT *session,
                                                          const uint8_t *token,
                                                          const SessionOptionsT *options,
                                                          const SessionResponseT *response);

/* application keys */
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_manage(const uint8_t *uv_token, const char *label,
                                                   uint8_t action, uint8_t key_type,
                                                   tolk_status_t *st);
/* Adds user info to hexra_tolk_ask_manage. Compare InfoT.tolk_version with
   ASK_USER_INFO_MIN_TOLK_VERSION before sending any. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_manage_ex(const uint8_t *uv_token, const char *label,
                                                      uint8_t action, uint8_t key_type,
                                                      const uint8_t *user_info,
                                                      uint32_t user_info_len, tolk_status_t *st);
/* labels is an array of 24-byte rows and max_count counts rows, not bytes. ASK_MAX_NUM rows take 8
   * 24 = 192 bytes. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_list(char (*labels)[ASK_LABEL_MAX + 1],
                                                 uint32_t max_count, uint32_t *count,
                                                 tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_get_info(const char *label, AskInfoT *info,
                                                     tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_attestation(const char *label, const uint8_t *nonce,
                                                        uint32_t nonce_len, uint8_t *sig,
                                                        tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_dik_attestation(const uint8_t *nonce, uint32_t nonce_len,
                                                        uint8_t *sig, uint32_t *counter,
                                                        tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_get_counter(uint8_t selector, const char *label,
                                                    uint32_t *value, tolk_status_t *st);
/* evidence and sig are outputs. An evidence buffer of EV_MAX_LEN (178) bytes covers the longest
   payload info; sig has no capacity argument and needs 2 * SIG_LEN = 64 bytes. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_sign(const uint8_t *uv_token, const char *label,
                                                 const uint8_t *payload_hash,
                                                 const uint8_t *payload_info,
                                                 uint32_t payload_info_len, uint8_t *evidence,
                                                 uint32_t evidence_cap, uint32_t *evidence_len,
                                                 uint8_t *sig, tolk_status_t *st);
/* Takes no token or label because both are in the session. Check next_sequence before another
   call: once it is 0 a new session has to be authenticated. */
HEXRA_TOLK_API vorn_status_t hexra_tolk_ask_sign_session(
    SignSessionT *session, const uint8_t *payload_hash, const uint8_t *payload_info,
    uint32_t payload_info_len, uint8_t *evidence, uint32_t evidence_cap, uint32_t *evidence_len,
    uint8_t *sig, tolk_status_t *st);
HEXRA_TOLK_API vorn_status_t hexra_tolk_dik_pubkey_read(uint8_t *pub, tolk_status_t *st);

/* evidence v3 */
HEXRA_TOLK_API vorn_status_t hexra_tolk_evidence_parse_v3(const uint8_t *evidence, uint32_t len,
                                                          EvidenceInfoT *info);

/* SHA-256 and HMAC-SHA-256 */
HEXRA_TOLK_API void tolk_sha256(const uint8_t *data, size_t len, uint8_t out[32]);
/* The 32 in out[32] is not enforced, since an array parameter is only a pointer; the caller must
   supply that many bytes. */
HEXRA_TOLK_API void tolk_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *msg,
                                     size_t msg_len, uint8_t out[32]);

/* ---- Layout checks: the host binds these records as laid out here ---------- */
#if defined(__cplusplus)
#define HEXRA_TOLK_ASSERT static_assert
#else
/* C11 spells the check as a keyword, C++ as static_assert; the macro hides this and is undefined
   again below so it does not leak into including files. */
#define HEXRA_TOLK_ASSERT _Static_assert
#endif
/* build_flags ends at 33, and 4-byte alignment rounds the record up to 36. Adding, reordering or
   widening a field breaks the build here until the host binding is changed to match. */
HEXRA_TOLK_ASSERT(sizeof(InfoT) == 36, "InfoT size");
HEXRA_TOLK_ASSERT(offsetof(InfoT, serial) == 1 && offsetof(InfoT, tolk_version) == 20 &&
                      offsetof(InfoT, dik_alg) == 24 && offsetof(InfoT, uv_status) == 29 &&
                      offsetof(InfoT, proto_ver) == 30 && offsetof(InfoT, build_flags) == 32,
                  "InfoT layout");
HEXRA_TOLK_ASSERT(sizeof(SessionCapabilitiesT) == 12 &&
                      offsetof(SessionCapabilitiesT, sign_policies) == 2 &&
                      offsetof(SessionCapabilitiesT, max_uv_window_ms) == 4 &&
                      offsetof(SessionCapabilitiesT, max_up_window_ms) == 8,
                  "SessionCapabilitiesT layout");
HEXRA_TOLK_ASSERT(sizeof(ChainStatusT) == 44 && offsetof(ChainStatusT, cert_len) == 2 &&
                      offsetof(ChainStatusT, chain_hash) == 10 &&
                      offsetof(ChainStatusT, org_cert_present) == 42,
                  "ChainStatusT layout");
/* No total size here, because the pointers after user_info make it depend on the platform; the
   64-bit block below checks it. */
HEXRA_TOLK_ASSERT(offsetof(AskCertT, key2_value) == 24 && offsetof(AskCertT, ask_pub) == 25 &&
                      offsetof(AskCertT, key5_value) == 92 &&
                      offsetof(AskCertT, has_user_info) == 96 &&
                      offsetof(AskCertT, user_info) == 97,
                  "AskCertT layout");
HEXRA_TOLK_ASSERT(sizeof(SessionResponseT) == 116 &&
                      offsetof(SessionResponseT, retries_remaining) == 48 &&
                      offsetof(SessionResponseT, session_id) == 52 &&
                      offsetof(SessionResponseT, initial_sequence) == 68 &&
                      offsetof(SessionResponseT, effective_up_policy) == 76 &&
                      offsetof(SessionResponseT, effective_up_window_ms) == 80 &&
                      offsetof(SessionResponseT, effective_policy_auth) == 84,
                  "SessionResponseT layout");
HEXRA_TOLK_ASSERT(sizeof(SignSessionT) == 88 && offsetof(SignSessionT, session_id) == 32 &&
                      offsetof(SignSessionT, ask_label) == 48 &&
                      offsetof(SignSessionT, next_sequence) == 72 &&
                      offsetof(SignSessionT, up_policy) == 80 &&
                      offsetof(SignSessionT, up_window_ms) == 84,
                  "SignSessionT layout");
HEXRA_TOLK_ASSERT(sizeof(AskInfoT) == 36 && offsetof(AskInfoT, status) == 24 &&
                      offsetof(AskInfoT, sign_counter) == 28 &&
                      offsetof(AskInfoT, gen_counter) == 32,
                  "AskInfoT layout");
HEXRA_TOLK_ASSERT(offsetof(EvidenceInfoT, session_id) == 2 &&
                      offsetof(EvidenceInfoT, session_sequence) == 20 &&
                      offsetof(EvidenceInfoT, sign_counter) == 40 &&
                      offsetof(EvidenceInfoT, ask_pub_hash) == 44 &&
                      offsetof(EvidenceInfoT, payload_hash) == 76,
                  "EvidenceInfoT layout");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* user_info ends at 97 + 192 = 289, so seven padding bytes put body at 296. Four more follow
   body_len to align sig at 312. */
HEXRA_TOLK_ASSERT(sizeof(AskCertT) == 320 && offsetof(AskCertT, body) == 296 &&
                      offsetof(AskCertT, body_len) == 304 && offsetof(AskCertT, sig) == 312,
                  "AskCertT pointer layout (64-bit)");
HEXRA_TOLK_ASSERT(sizeof(SessionOptionsT) == 24 &&
                      offsetof(SessionOptionsT, requested_uv_window_ms) == 8 &&
                      offsetof(SessionOptionsT, requested_up_policy) == 12 &&
                      offsetof(SessionOptionsT, requested_up_window_ms) == 16,
                  "SessionOptionsT layout (64-bit)");
/* payload_hash ends at 108, the pointer aligns to 112, and four tail bytes after the length round
   124 up to 128. */
HEXRA_TOLK_ASSERT(sizeof(EvidenceInfoT) == 128 && offsetof(EvidenceInfoT, payload_info) == 112 &&
                      offsetof(EvidenceInfoT, payload_info_len) == 120,
                  "EvidenceInfoT pointer layout (64-bit)");
#endif
#undef HEXRA_TOLK_ASSERT

#ifdef __cplusplus
}
#endif

#endif
