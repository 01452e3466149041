/* libhexra crypto-engine client: hash, HMAC, CMAC, the block-cipher modes
 * (ECB, CFB, OFB, CBC, CTR, XTS, CCM, GCM), ChaCha20 and ChaCha20-Poly1305,
 * key slots and key derivation, random numbers, DRBG, OTP and maintenance,
 * and text helpers for scripting languages.
 *
 * Every operation becomes command frames (command 0xEF) for the HSM's engines;
 * the client computes nothing cryptographic itself. A context holds only input
 * not yet sent (a partial block), never key material. The device keeps one
 * running stream per engine: run one stream (init, updates, final) per feature
 * at a time. All calls need an open command interface (vorn_cmd_iface_init),
 * except vorn_get_dev_info and vorn_get_uid, which can open one for
 * themselves. */
#ifndef HEXRA_ENGINE_H
#define HEXRA_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "hexra/link.h"
#include "hexra/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hash identifiers 0..8; block size 64 (0-3, 8) or 128 (4-7). */
#define VORN_HASH_ID_MAX 8u
#define VORN_KEYTYPE_PLAIN 0u  /* key bytes travel in the call */
#define VORN_HMAC_KEY_MAX 160u /* bytes of a plaintext HMAC key */
#define VORN_CMAC_KEY_MAX 64u  /* bytes of a plaintext CMAC key */
#define VORN_DGST_MAX 64u

/* Context of the hash and HMAC streams. */
typedef struct vorn_hmac_ctx {
  uint32_t blocklen; /* block size of the selected hash */
  uint32_t buflen;   /* bytes held in buf, below blocklen between calls */
  uint8_t buf[128];
} vorn_hmac_ctx;

/* Context of the CMAC stream. */
typedef struct vorn_cmac_ctx {
  uint32_t buflen; /* 0..15 between calls */
  uint8_t buf[16];
} vorn_cmac_ctx;

/* A digest or MAC. */
typedef struct vorn_dgst_t {
  uint32_t dlen; /* valid bytes in dgst, at most 64 */
  uint8_t dgst[64];
} vorn_dgst_t;

/* Context of the ECB, CFB, OFB, CBC and CTR streams. It keeps neither mode nor
 * direction: drive it with the functions of the mode and direction it was
 * initialised with. */
typedef struct vorn_sp38a_ctx {
  uint32_t buflen; /* 0..15 between calls */
  uint8_t buf[16];
} vorn_sp38a_ctx;

/* Context of the CCM stream. */
typedef struct vorn_sp38c_ctx {
  uint32_t buflen;
  uint8_t buf[16];
  uint32_t taglen; /* tag length given at init */
  uint32_t phase;  /* 0 after init, 1 once associated data was fed, 2 once payload followed it */
} vorn_sp38c_ctx;

/* Context of the GCM stream. */
typedef struct vorn_sp38d_ctx {
  uint32_t buflen;
  uint8_t buf[16];
  uint32_t phase; /* as in vorn_sp38c_ctx */
} vorn_sp38d_ctx;

/* Context of the XTS stream. */
typedef struct vorn_sp38e_ctx {
  uint32_t buflen;
  uint8_t buf[16];
} vorn_sp38e_ctx;

/* Context of the ChaCha20 and ChaCha20-Poly1305 streams. */
typedef struct vorn_chacha_ctx {
  uint32_t reserved; /* left at 0 */
  uint32_t buflen;   /* 0..63 between calls */
  uint8_t buf[64];
  uint32_t phase; /* ChaCha20-Poly1305 only, as in vorn_sp38c_ctx */
} vorn_chacha_ctx;

/* Key, IV and options of a ChaCha20 or ChaCha20-Poly1305 stream; read by the
 * init and one-shot functions only. */
typedef struct vorn_chacha_params_t {
  uint32_t keytype; /* key selection, as for the other keyed engines */
  uintptr_t keyaddr;
  uint32_t keybits;  /* key type 0: at most 512 */
  const uint8_t *iv; /* nonce bytes, or NULL */
  uint32_t ivlen;    /* at most 16 with an IV, 0 without */
  uint8_t ext[8];    /* ChaCha20 only: passed to the device unchanged */
} vorn_chacha_params_t;

/* A curve point (public key or peer key): coordinates in their first qlen bytes. */
typedef struct vorn_ec_point_t {
  uint32_t qlen; /* bytes per coordinate, at most 72 */
  uint8_t x[72];
  uint8_t y[72];
} vorn_ec_point_t;

/* An ECDSA signature, laid out as a point. */
typedef struct vorn_ecdsa_sig_t {
  uint32_t qlen; /* bytes of r and of s, at most 72 */
  uint8_t r[72];
  uint8_t s[72];
} vorn_ecdsa_sig_t;

#ifdef __cplusplus
#define HEXRA_STATIC_ASSERT static_assert
#else
#define HEXRA_STATIC_ASSERT _Static_assert
#endif
HEXRA_STATIC_ASSERT(sizeof(vorn_hmac_ctx) == 136, "vorn_hmac_ctx is 136 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_hmac_ctx, blocklen) == 0, "vorn_hmac_ctx.blocklen at 0");
HEXRA_STATIC_ASSERT(offsetof(vorn_hmac_ctx, buflen) == 4, "vorn_hmac_ctx.buflen at 4");
HEXRA_STATIC_ASSERT(offsetof(vorn_hmac_ctx, buf) == 8, "vorn_hmac_ctx.buf at 8");
HEXRA_STATIC_ASSERT(sizeof(vorn_cmac_ctx) == 20, "vorn_cmac_ctx is 20 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_cmac_ctx, buflen) == 0, "vorn_cmac_ctx.buflen at 0");
HEXRA_STATIC_ASSERT(offsetof(vorn_cmac_ctx, buf) == 4, "vorn_cmac_ctx.buf at 4");
HEXRA_STATIC_ASSERT(sizeof(vorn_dgst_t) == 68, "vorn_dgst_t is 68 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_dgst_t, dlen) == 0, "vorn_dgst_t.dlen at 0");
HEXRA_STATIC_ASSERT(offsetof(vorn_dgst_t, dgst) == 4, "vorn_dgst_t.dgst at 4");
HEXRA_STATIC_ASSERT(sizeof(vorn_sp38a_ctx) == 20, "vorn_sp38a_ctx is 20 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_sp38a_ctx, buf) == 4, "vorn_sp38a_ctx.buf at 4");
HEXRA_STATIC_ASSERT(sizeof(vorn_sp38c_ctx) == 28, "vorn_sp38c_ctx is 28 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_sp38c_ctx, buf) == 4, "vorn_sp38c_ctx.buf at 4");
HEXRA_STATIC_ASSERT(offsetof(vorn_sp38c_ctx, taglen) == 20, "vorn_sp38c_ctx.taglen at 20");
HEXRA_STATIC_ASSERT(offsetof(vorn_sp38c_ctx, phase) == 24, "vorn_sp38c_ctx.phase at 24");
HEXRA_STATIC_ASSERT(sizeof(vorn_sp38d_ctx) == 24, "vorn_sp38d_ctx is 24 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_sp38d_ctx, phase) == 20, "vorn_sp38d_ctx.phase at 20");
HEXRA_STATIC_ASSERT(sizeof(vorn_sp38e_ctx) == 20, "vorn_sp38e_ctx is 20 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_sp38e_ctx, buf) == 4, "vorn_sp38e_ctx.buf at 4");
HEXRA_STATIC_ASSERT(sizeof(vorn_chacha_ctx) == 76, "vorn_chacha_ctx is 76 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_ctx, buflen) == 4, "vorn_chacha_ctx.buflen at 4");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_ctx, buf) == 8, "vorn_chacha_ctx.buf at 8");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_ctx, phase) == 72, "vorn_chacha_ctx.phase at 72");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_params_t, keytype) == 0, "keytype leads");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_params_t, keyaddr) >
                        offsetof(vorn_chacha_params_t, keytype),
                    "keyaddr follows keytype");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_params_t, keybits) >
                        offsetof(vorn_chacha_params_t, keyaddr),
                    "keybits follows keyaddr");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_params_t, iv) > offsetof(vorn_chacha_params_t, keybits),
                    "iv follows keybits");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_params_t, ivlen) > offsetof(vorn_chacha_params_t, iv),
                    "ivlen follows iv");
HEXRA_STATIC_ASSERT(offsetof(vorn_chacha_params_t, ext) > offsetof(vorn_chacha_params_t, ivlen),
                    "ext follows ivlen");
HEXRA_STATIC_ASSERT(sizeof(((vorn_chacha_params_t *)0)->ext) == 8, "ext is 8 bytes");
HEXRA_STATIC_ASSERT(sizeof(((vorn_chacha_params_t *)0)->keyaddr) == sizeof(void *),
                    "keyaddr is pointer-sized");
HEXRA_STATIC_ASSERT(sizeof(vorn_ec_point_t) == 148, "vorn_ec_point_t is 148 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_ec_point_t, x) == 4, "vorn_ec_point_t.x at 4");
HEXRA_STATIC_ASSERT(offsetof(vorn_ec_point_t, y) == 76, "vorn_ec_point_t.y at 76");
HEXRA_STATIC_ASSERT(sizeof(vorn_ecdsa_sig_t) == 148, "vorn_ecdsa_sig_t is 148 bytes");
HEXRA_STATIC_ASSERT(offsetof(vorn_ecdsa_sig_t, r) == 4, "vorn_ecdsa_sig_t.r at 4");
HEXRA_STATIC_ASSERT(offsetof(vorn_ecdsa_sig_t, s) == 76, "vorn_ecdsa_sig_t.s at 76");

/* Keyed operations name their key by (keytype, keyaddr, keybits): keytype 0
 * means keyaddr points at ceil(keybits / 8) key bytes; any other keytype names
 * a key held by the device and keyaddr is its slot number. */

/* ---- Contexts: heap records, uninitialised; free ignores NULL ---------- */
HEXRA_API vorn_hmac_ctx *vorn_hmac_ctx_new(void);
HEXRA_API vorn_status_t vorn_hmac_ctx_free(vorn_hmac_ctx *ctx);
HEXRA_API vorn_cmac_ctx *vorn_cmac_ctx_new(void);
HEXRA_API vorn_status_t vorn_cmac_ctx_free(vorn_cmac_ctx *ctx);

/* ---- Hash (feature 2) --------------------------------------------------- */
HEXRA_API vorn_status_t vorn_hash(vorn_dgst_t *md, const uint8_t *msg, uint32_t msglen,
                                  uint32_t hash);
HEXRA_API vorn_status_t vorn_hash_init(vorn_hmac_ctx *ctx, uint32_t hash);
HEXRA_API vorn_status_t vorn_hash_update(vorn_hmac_ctx *ctx, const uint8_t *msg, uint32_t msglen);
HEXRA_API vorn_status_t vorn_hash_final(vorn_hmac_ctx *ctx, vorn_dgst_t *md);

/* ---- HMAC (feature 2) --------------------------------------------------- */
HEXRA_API vorn_status_t _vorn_hmac(vorn_dgst_t *md, const uint8_t *msg, uint32_t msglen,
                                   uint32_t hash, uint32_t keytype, uintptr_t keyaddr,
                                   uint32_t keybits);
HEXRA_API vorn_status_t _vorn_hmac_init(vorn_hmac_ctx *ctx, uint32_t hash, uint32_t keytype,
                                        uintptr_t keyaddr, uint32_t keybits);
HEXRA_API vorn_status_t vorn_hmac_update(vorn_hmac_ctx *ctx, const uint8_t *msg, uint32_t msglen);
HEXRA_API vorn_status_t vorn_hmac_final(vorn_hmac_ctx *ctx, vorn_dgst_t *md);

/* ---- CMAC (feature 3); the cipher identifier is the device's ------------ */
HEXRA_API vorn_status_t _vorn_cmac(vorn_dgst_t *md, const uint8_t *msg, uint32_t msglen,
                                   uint32_t cipher, uint32_t keytype, uintptr_t keyaddr,
                                   uint32_t keybits);
HEXRA_API vorn_status_t _vorn_cmac_init(vorn_cmac_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                        uintptr_t keyaddr, uint32_t keybits);
HEXRA_API vorn_status_t vorn_cmac_update(vorn_cmac_ctx *ctx, const uint8_t *msg, uint32_t msglen);
HEXRA_API vorn_status_t vorn_cmac_final(vorn_cmac_ctx *ctx, vorn_dgst_t *md);

/* ---- Cipher streams: common rules ----------------------------------------
 * Every update and final writes its output from the start of `out` and sets
 * *outlen to its length; the caller gives room for what the device returns
 * (at most 32 bytes per 16-byte block for the SP 800-38A modes and XTS, the
 * input's length for CCM, GCM and ChaCha). A reply claiming more than its
 * layout holds is E_OVERFLOW and nothing of it is copied. One-shots place the
 * final's output behind the update's and report the sum. Cipher identifiers
 * and mode parameters are the device's. Keys given in the call: at most 64
 * bytes (512 bits). */
#define VORN_CIPHER_KEY_MAX 64u
#define VORN_GCM_IV_MAX 128u
#define VORN_CCM_NONCE_MAX 16u
#define VORN_AEAD_TAG_MAX 16u
#define VORN_CHACHA_IV_MAX 16u
#define VORN_POLY1305_TAG 16u

HEXRA_API vorn_sp38a_ctx *vorn_sp38a_ctx_new(void);
HEXRA_API vorn_status_t vorn_sp38a_ctx_free(vorn_sp38a_ctx *ctx);
HEXRA_API vorn_sp38c_ctx *vorn_sp38c_ctx_new(void);
HEXRA_API vorn_status_t vorn_sp38c_ctx_free(vorn_sp38c_ctx *ctx);
HEXRA_API vorn_sp38d_ctx *vorn_sp38d_ctx_new(void);
HEXRA_API vorn_status_t vorn_sp38d_ctx_free(vorn_sp38d_ctx *ctx);
HEXRA_API vorn_sp38e_ctx *vorn_sp38e_ctx_new(void);
HEXRA_API vorn_status_t vorn_sp38e_ctx_free(vorn_sp38e_ctx *ctx);
HEXRA_API vorn_chacha_ctx *vorn_chacha_ctx_new(void);
HEXRA_API vorn_status_t vorn_chacha_ctx_free(vorn_chacha_ctx *ctx);

/* ---- ECB, CFB, OFB, CBC, CTR (feature 5); IV: 16 bytes or NULL ----------- */
HEXRA_API vorn_status_t _vorn_enc_ecb_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits);
HEXRA_API vorn_status_t vorn_enc_ecb_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_ecb_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_enc_ecb(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits);
HEXRA_API vorn_status_t _vorn_dec_ecb_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits);
HEXRA_API vorn_status_t vorn_dec_ecb_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_ecb_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_dec_ecb(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits);
HEXRA_API vorn_status_t _vorn_enc_cfb_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t vorn_enc_cfb_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_cfb_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_enc_cfb(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t _vorn_dec_cfb_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t vorn_dec_cfb_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_cfb_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_dec_cfb(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t _vorn_enc_ofb_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t vorn_enc_ofb_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_ofb_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_enc_ofb(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t _vorn_dec_ofb_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t vorn_dec_ofb_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_ofb_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_dec_ofb(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv);
HEXRA_API vorn_status_t _vorn_enc_cbc_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                           uint8_t modeparam);
HEXRA_API vorn_status_t vorn_enc_cbc_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_cbc_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_enc_cbc(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                      uint8_t modeparam);
HEXRA_API vorn_status_t _vorn_dec_cbc_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                           uint8_t modeparam);
HEXRA_API vorn_status_t vorn_dec_cbc_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_cbc_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_dec_cbc(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                      uint8_t modeparam);
HEXRA_API vorn_status_t _vorn_enc_ctr_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                           uint8_t modeparam);
HEXRA_API vorn_status_t vorn_enc_ctr_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_ctr_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_enc_ctr(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                      uint8_t modeparam);
HEXRA_API vorn_status_t _vorn_dec_ctr_init(vorn_sp38a_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                           uint8_t modeparam);
HEXRA_API vorn_status_t vorn_dec_ctr_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_ctr_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_dec_ctr(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                      uint8_t modeparam);

/* ---- XTS (feature 5): data key and tweak key share keybits; tweak: 16 bytes
 * or NULL ------------------------------------------------------------------ */
HEXRA_API vorn_status_t _vorn_enc_xts_init(vorn_sp38e_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, uint32_t keytype2,
                                           uintptr_t keyaddr2, const uint8_t *tweak,
                                           uint8_t modeparam);
HEXRA_API vorn_status_t vorn_enc_xts_update(vorn_sp38e_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_xts_final(vorn_sp38e_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_enc_xts(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, uint32_t keytype2,
                                      uintptr_t keyaddr2, const uint8_t *tweak, uint8_t modeparam);
HEXRA_API vorn_status_t _vorn_dec_xts_init(vorn_sp38e_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, uint32_t keytype2,
                                           uintptr_t keyaddr2, const uint8_t *tweak,
                                           uint8_t modeparam);
HEXRA_API vorn_status_t vorn_dec_xts_update(vorn_sp38e_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_xts_final(vorn_sp38e_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t _vorn_dec_xts(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, uint32_t keytype2,
                                      uintptr_t keyaddr2, const uint8_t *tweak, uint8_t modeparam);

/* ---- CCM and GCM (feature 5) ---------------------------------------------
 * An update with `out` NULL feeds associated data (refused once payload has
 * followed associated data); with `out` given it feeds payload. Encryption
 * finals write the tag; decryption finals send it and never write it, and a
 * tag that does not verify is the device's status. CCM fixes the associated
 * data, payload and tag lengths at init (tag at most 16 bytes). */
HEXRA_API vorn_status_t _vorn_enc_ccm_init(vorn_sp38c_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits,
                                           const uint8_t *nonce, uint32_t noncelen, uint64_t aadlen,
                                           uint64_t ptlen, uint32_t taglen);
HEXRA_API vorn_status_t vorn_enc_ccm_update(vorn_sp38c_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_ccm_final(vorn_sp38c_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                           uint8_t *tag);
HEXRA_API vorn_status_t _vorn_enc_ccm(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *nonce,
                                      uint32_t noncelen, const uint8_t *aad, uint32_t aadlen,
                                      uint8_t *tag, uint32_t taglen);
HEXRA_API vorn_status_t _vorn_dec_ccm_init(vorn_sp38c_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits,
                                           const uint8_t *nonce, uint32_t noncelen, uint64_t aadlen,
                                           uint64_t ptlen, uint32_t taglen);
HEXRA_API vorn_status_t vorn_dec_ccm_update(vorn_sp38c_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_ccm_final(vorn_sp38c_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                           uint8_t *tag);
HEXRA_API vorn_status_t _vorn_dec_ccm(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *nonce,
                                      uint32_t noncelen, const uint8_t *aad, uint32_t aadlen,
                                      uint8_t *tag, uint32_t taglen);
HEXRA_API vorn_status_t _vorn_enc_gcm_init(vorn_sp38d_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                           uint32_t ivlen);
HEXRA_API vorn_status_t vorn_enc_gcm_update(vorn_sp38d_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_enc_gcm_final(vorn_sp38d_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                           uint8_t *tag, uint32_t taglen);
HEXRA_API vorn_status_t _vorn_enc_gcm(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                      uint32_t ivlen, const uint8_t *aad, uint32_t aadlen,
                                      uint8_t *tag, uint32_t taglen);
HEXRA_API vorn_status_t _vorn_dec_gcm_init(vorn_sp38d_ctx *ctx, uint32_t cipher, uint32_t keytype,
                                           uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                           uint32_t ivlen);
HEXRA_API vorn_status_t vorn_dec_gcm_update(vorn_sp38d_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                            const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_dec_gcm_final(vorn_sp38d_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                           uint8_t *tag, uint32_t taglen);
HEXRA_API vorn_status_t _vorn_dec_gcm(uint8_t *out, uint32_t *outlen, const uint8_t *in,
                                      uint32_t inlen, uint32_t cipher, uint32_t keytype,
                                      uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,
                                      uint32_t ivlen, const uint8_t *aad, uint32_t aadlen,
                                      uint8_t *tag, uint32_t taglen);

/* ---- ChaCha20 and ChaCha20-Poly1305 (feature 8); 64-byte blocks, 16-byte
 * tag; associated data and payload as for CCM and GCM -------------------- */
HEXRA_API vorn_status_t vorn_chacha_enc_init(vorn_chacha_ctx *ctx,
                                             const vorn_chacha_params_t *params);
HEXRA_API vorn_status_t vorn_chacha_enc_update(vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                               const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha_enc_final(vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t vorn_chacha_enc(uint8_t *out, uint32_t *outlen,
                                        const vorn_chacha_params_t *params, const uint8_t *in,
                                        uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha_dec_init(vorn_chacha_ctx *ctx,
                                             const vorn_chacha_params_t *params);
HEXRA_API vorn_status_t vorn_chacha_dec_update(vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen,
                                               const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha_dec_final(vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen);
HEXRA_API vorn_status_t vorn_chacha_dec(uint8_t *out, uint32_t *outlen,
                                        const vorn_chacha_params_t *params, const uint8_t *in,
                                        uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_enc_init(vorn_chacha_ctx *ctx,
                                                        const vorn_chacha_params_t *params);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_enc_update(vorn_chacha_ctx *ctx, uint8_t *out,
                                                          uint32_t *outlen, const uint8_t *in,
                                                          uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_enc_final(vorn_chacha_ctx *ctx, uint8_t *out,
                                                         uint32_t *outlen, uint8_t *tag);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_enc(uint8_t *out, uint32_t *outlen, uint8_t *tag,
                                                   const vorn_chacha_params_t *params,
                                                   const uint8_t *aad, uint32_t aadlen,
                                                   const uint8_t *in, uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_dec_init(vorn_chacha_ctx *ctx,
                                                        const vorn_chacha_params_t *params);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_dec_update(vorn_chacha_ctx *ctx, uint8_t *out,
                                                          uint32_t *outlen, const uint8_t *in,
                                                          uint32_t inlen);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_dec_final(vorn_chacha_ctx *ctx, uint8_t *out,
                                                         uint32_t *outlen, uint8_t *tag);
HEXRA_API vorn_status_t vorn_chacha20_poly1305_dec(uint8_t *out, uint32_t *outlen, uint8_t *tag,
                                                   const vorn_chacha_params_t *params,
                                                   const uint8_t *aad, uint32_t aadlen,
                                                   const uint8_t *in, uint32_t inlen);

/* ---- Key slots and key derivation (features 1 and 4) -------------------- */
/* A slot is named by key type, slot number and key length in bits. Derived
 * keys go into the slot named and never come back. Wrap modes, PRF selectors
 * and key types beyond 0 are the device's. With n = ceil(keybits / 8) key
 * bytes, a wrapped key is W bytes: n + 8 for wrap modes 1 and 3,
 * 8 * ceil(n / 8) + 8 for modes 2 and 4, n otherwise; W is at most 72. */
#define VORN_PLAIN_KEY_MAX 72u   /* bytes of a key imported in the clear */
#define VORN_WRAPPED_KEY_MAX 72u /* W */
#define VORN_KEY_IV_LEN 16u      /* key-wrap IV */
#define VORN_KDF_KEY_MAX 64u     /* bytes of an input key given in the call */
#define VORN_KDF_SALT_MAX 64u
#define VORN_KDF_INFO_MAX 64u
#define VORN_KEXP_INFO_MAX 128u

HEXRA_API vorn_status_t vorn_import_plaintext_key(uint32_t keytype, uint32_t slot,
                                                  const uint8_t *key, uint32_t keybits);
/* `key` holds the W-byte wrapped form of a keybits-bit key; iv: 16 bytes or NULL. */
HEXRA_API vorn_status_t vorn_import_wrapped_key(uint32_t keytype, uint32_t slot, const uint8_t *key,
                                                uint32_t keybits, uint32_t kekslot,
                                                uint32_t kekbits, uint32_t wrapmode,
                                                const uint8_t *iv);
/* Writes exactly W bytes to `out`. */
HEXRA_API vorn_status_t vorn_export_wrapped_key(uint32_t keytype, uint32_t slot, uint8_t *out,
                                                uint32_t keybits, uint32_t kekslot,
                                                uint32_t kekbits, uint32_t wrapmode,
                                                const uint8_t *iv);
HEXRA_API vorn_status_t vorn_clear_key(uint32_t keytype, uint32_t slot, uint32_t keybits);
/* Derivations: the input key is a key selection (ikeytype 0: ikeyaddr points
 * at the key bytes, at most 64). A NULL salt or info is not sent, whatever its
 * length. The IV is as long as the PRF's output: the digest of `hash` (2..8)
 * for PRF 0 and 1, 16 bytes for PRF 2; other PRFs are E_UNSUPPORT. _vorn_kdf
 * sends the IV whenever feedback is not 0 (iv NULL is then E_PARAM);
 * _vorn_key_expansion when feedback is not 0 and iv is given. */
HEXRA_API vorn_status_t _vorn_kdf(uint32_t keytype, uint32_t slot, uint32_t keybits, uint32_t prf,
                                  uint32_t hash, uint32_t feedback, const uint8_t *iv,
                                  uint32_t param1, uint32_t param2, uint32_t ikeytype,
                                  uintptr_t ikeyaddr, uint32_t ikeybits, const uint8_t *salt,
                                  uint32_t saltlen, const uint8_t *info, uint32_t infolen);
HEXRA_API vorn_status_t _vorn_key_expansion(uint32_t keytype, uint32_t slot, uint32_t keybits,
                                            uint32_t prf, uint32_t hash, uint32_t feedback,
                                            const uint8_t *iv, uint32_t param1, uint32_t param2,
                                            uint32_t ikeytype, uintptr_t ikeyaddr,
                                            uint32_t ikeybits, const uint8_t *info,
                                            uint32_t infolen);
HEXRA_API vorn_status_t _vorn_pbkdf(uint32_t keytype, uint32_t slot, uint32_t keybits, uint32_t prf,
                                    uint32_t hash, uint32_t iterations, uint32_t ikeytype,
                                    uintptr_t ikeyaddr, uint32_t ikeybits, const uint8_t *salt,
                                    uint32_t saltlen);

/* ---- Elliptic curves and RSA (feature 7) --------------------------------- */
/* Private keys stay on the device, named by key type and slot. Curve
 * identifiers, key sources and validation options are the device's. Points,
 * signatures and digests given by the caller: qlen at most 72, dlen at most 64
 * (E_PARAM otherwise). A point or signature from the device with qlen above
 * 72 is E_OVERFLOW and the caller's record stays untouched. */
#define VORN_EC_COORD_MAX 72u
#define VORN_EC_SALT_MAX 64u
#define VORN_EC_INFO_MAX 64u
#define VORN_RSA_TYPE_MAX 3u /* modulus of 128 * (type + 1) bytes */

HEXRA_API vorn_status_t vorn_ecp_set_curve_byname(uint32_t name);
HEXRA_API vorn_status_t vorn_ecp_gen_sprk(uint32_t slot, uint32_t source, const uint8_t *salt,
                                          uint32_t saltlen, const uint8_t *info, uint32_t infolen,
                                          uint32_t hash);
HEXRA_API vorn_status_t vorn_ecp_gen_eprk(uint32_t slot);
HEXRA_API vorn_status_t vorn_ecp_gen_puk(vorn_ec_point_t *puk, uint32_t prktype, uint32_t prkslot);
HEXRA_API vorn_status_t vorn_ecp_validate_puk(const vorn_ec_point_t *puk, uint32_t option);
/* ss, when given, receives puk->qlen bytes of the shared secret. */
HEXRA_API vorn_status_t vorn_ecp_ecccdh_2e(const vorn_ec_point_t *puk, uint32_t prkslot,
                                           uint8_t *ss);
HEXRA_API vorn_status_t vorn_ecp_ecccdh_2e2s(const vorn_ec_point_t *puk_e,
                                             const vorn_ec_point_t *puk_s, uint32_t prkslot_e,
                                             uint32_t prktype_s, uint32_t prkslot_s, uint8_t *ss);
/* k: a caller's nonce is not supported (E_UNSUPPORT); pass NULL. */
HEXRA_API vorn_status_t vorn_ecp_ecdsa_sign_dgst(vorn_ecdsa_sig_t *sig, const vorn_dgst_t *md,
                                                 uint32_t prktype, uint32_t prkslot,
                                                 const uint8_t *k);
/* SUCCESS when the device accepts the signature; its status otherwise. */
HEXRA_API vorn_status_t vorn_ecp_ecdsa_verify_dgst(const vorn_ecdsa_sig_t *sig,
                                                   const vorn_dgst_t *md,
                                                   const vorn_ec_point_t *puk);
/* Raw RSA over L = 128 * (rsatype + 1) byte operands; e is the public exponent. */
HEXRA_API vorn_status_t vorn_rsa_verify(const uint8_t *sig, uint32_t rsatype, const uint8_t *n,
                                        uint32_t e, const uint8_t *msg);
HEXRA_API vorn_status_t vorn_rsa_sign(uint8_t *sig, uint32_t rsatype, const uint8_t *n, uint32_t e,
                                      const uint8_t *d, const uint8_t *msg, const uint8_t *extra);

/* ---- Random numbers, DRBG, OTP, identity, maintenance (features 0, 6, 22) */
/* The device-information record. The client writes its first 50 bytes
 * (VORN_DEV_INFO_LEN): the text ends with a zero byte it sets at offset 36;
 * byte 37 and the record's trailing padding are not written. The fields'
 * meanings are the device's. */
#define VORN_DEV_INFO_LEN 50u
typedef struct vorn_dev_info_t {
  uint32_t word0;
  char text[33]; /* 32 bytes from the device and a terminating zero */
  uint16_t half0;
  uint32_t word1;
  uint16_t half1;
  uint8_t tail[4];
} vorn_dev_info_t;
HEXRA_STATIC_ASSERT(offsetof(vorn_dev_info_t, text) == 4, "vorn_dev_info_t.text at 4");
HEXRA_STATIC_ASSERT(offsetof(vorn_dev_info_t, half0) == 38, "vorn_dev_info_t.half0 at 38");
HEXRA_STATIC_ASSERT(offsetof(vorn_dev_info_t, word1) == 40, "vorn_dev_info_t.word1 at 40");
HEXRA_STATIC_ASSERT(offsetof(vorn_dev_info_t, half1) == 44, "vorn_dev_info_t.half1 at 44");
HEXRA_STATIC_ASSERT(offsetof(vorn_dev_info_t, tail) + 4 == VORN_DEV_INFO_LEN,
                    "vorn_dev_info_t.tail ends at 50");
HEXRA_STATIC_ASSERT(sizeof(vorn_dev_info_t) == 52, "vorn_dev_info_t: 50 bytes and padding");

#define VORN_UID_LEN 32u
#define VORN_RAND_WORDS_MAX 64u /* 32-bit words per vorn_rand */
#define VORN_OTP_IO_MAX 256u    /* bytes per OTP read or program */
#define VORN_OTP_KEY_MAX 256u   /* bytes of a key programmed into OTP */
#define VORN_DRBG_NONCE_MAX 48u
#define VORN_DRBG_PSTR_MAX 64u
#define VORN_DRBG_ADIN_MAX 48u
#define VORN_DRBG_BITS_MAX 1024u /* bits one generate delivers */
#define VORN_OTP_LOCK_UNKNOWN 3u /* vorn_get_otp_rwlck when the exchange fails */

/* Without an open command interface these two bind a device (vorn_start)
 * when none is bound and use the one-shot exchange (puf_cmd_execution); with
 * one open they use it and leave it open. */
HEXRA_API vorn_status_t vorn_get_dev_info(vorn_dev_info_t *info);
HEXRA_API vorn_status_t vorn_get_uid(uint8_t *uid, uint32_t selector);
HEXRA_API vorn_status_t vorn_rt_version(uint32_t *out1, uint32_t *out2);

/* Writes 4 * numwords bytes (numwords at most 64). */
HEXRA_API vorn_status_t vorn_rand(uint8_t *out, uint32_t numwords);
HEXRA_API vorn_status_t vorn_drbg_instantiate(uint32_t mech, uint32_t strength, uint32_t option,
                                              const uint8_t *nonce, uint32_t noncelen,
                                              const uint8_t *pstr, uint32_t pstrlen);
HEXRA_API vorn_status_t vorn_drbg_reseed(uint32_t option, const uint8_t *adin, uint32_t adinlen);
/* Writes ceil(b / 8) bytes for the b bits the device delivers: at most what
 * outbits asks for (E_OVERFLOW beyond it) and at most 1024 (E_PARAM beyond). */
HEXRA_API vorn_status_t vorn_drbg_generate(uint8_t *out, uint32_t outbits, uint32_t option1,
                                           uint32_t option2, const uint8_t *adin, uint32_t adinlen,
                                           uint32_t option3);
HEXRA_API vorn_status_t vorn_drbg_uninstantiate(void);

HEXRA_API vorn_status_t vorn_read_otp(uint8_t *out, uint32_t len, uint32_t addr);
HEXRA_API vorn_status_t vorn_program_otp(const uint8_t *in, uint32_t len, uint32_t addr);
/* The device's lock state for addr, or VORN_OTP_LOCK_UNKNOWN when the exchange fails. */
HEXRA_API uint32_t vorn_get_otp_rwlck(uint32_t addr);
HEXRA_API vorn_status_t vorn_lock_otp(uint32_t addr, uint32_t len, uint32_t lock);
HEXRA_API vorn_status_t vorn_program_key2otp(uint32_t slot, const uint8_t *key, uint32_t keybits);
HEXRA_API vorn_status_t vorn_zeroize(uint32_t target);
HEXRA_API vorn_status_t vorn_post_mask(uint64_t mask);

/* ---- Text helpers for scripting languages -------------------------------- */
/* Hexadecimal text in and out, for foreign-function calls. Except for the two
 * interface calls they use the command interface as it is (open it first) and
 * close it when they fail. Returned texts are static buffers, overwritten by
 * the next call of the same function. */

/* vorn_cmd_iface_init with the serial compiled in (HEXRA_DEFAULT_SERIAL). */
HEXRA_API vorn_status_t vorn_cmd_iface_init_py(void);
HEXRA_API vorn_status_t vorn_cmd_iface_deinit_py(void);
/* `words` random 32-bit words as 8 * words lower-case hex digits in a text
 * the caller releases with free() (set to NULL when none was allocated; empty
 * when vorn_rand failed). 0xFFFFFFFF when the text cannot be allocated,
 * otherwise vorn_rand's status. */
HEXRA_API uint32_t vorn_rand_py(uint32_t words, char **out);
/* The 32-byte identifier (selector 0) as 64 lower-case hex digits; empty
 * when it could not be read. */
HEXRA_API const char *vorn_get_uid_py(void);
/* Signs a 64-digit hex digest with the key the device derives into slot 14
 * from salt and info (NULL counts as empty) on curve `curve`, and clears it
 * once the signature verifies. r then s as hex, 128 digits for a 32-byte
 * curve; empty when the device reports nothing or coordinates longer than 32
 * bytes. NULL (and a line on stderr) for a digest text that is not 64 hex
 * digits. */
HEXRA_API const char *vorn_sign_py(const char *digest, uint32_t curve, const char *salt,
                                   const char *info);
/* The derived key's public point as "04" x y in hex (130 characters for a
 * 32-byte curve); empty as for vorn_sign_py. */
HEXRA_API const char *vorn_get_pubkey_py(uint32_t curve, const char *salt, const char *info);

#undef HEXRA_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
