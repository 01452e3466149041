/* libhexra crypto-engine client: hash, HMAC and CMAC.
 *
 * Every operation becomes command frames (command 0xEF) for the HSM's engines;
 * the client computes nothing cryptographic itself. A context holds only input
 * not yet sent (a partial block), never key material. The device keeps one
 * running stream per engine: run one stream (init, updates, final) per feature
 * at a time. All calls need an open command interface (vorn_cmd_iface_init). */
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
#undef HEXRA_STATIC_ASSERT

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

#ifdef __cplusplus
}
#endif

#endif
