// Text helpers for scripting languages: hexadecimal text in and out over the
// command interface and the engine client. The signing helpers derive a
// static private key into slot 14 from a salt and an info text, use it and
// clear it again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hexra/engine.h"
#include "hexra/link.h"
#include "send.h"

#define HEXRA_WIDE_(s) L##s
#define HEXRA_WIDE(s) HEXRA_WIDE_(s)

namespace hexra::engine {
namespace {

constexpr const wchar_t *kDefaultSerial = HEXRA_WIDE(HEXRA_DEFAULT_SERIAL);
static_assert(sizeof(HEXRA_DEFAULT_SERIAL) - 1 == HEXRA_SERIAL_MAX_CHARS);

// The derived key: device key type 6 in slot 14, made from device secret 1
// with SHA-256, cleared as a 32-bit key.
constexpr std::uint32_t kKeyType = 6, kKeySlot = 14, kKeySource = 1, kKeyHash = 3;
constexpr std::uint32_t kClearBits = 32;

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kDigestDigits = 2 * kDigestBytes;
// The texts are laid out for 32-byte coordinates; longer ones are not written.
constexpr std::uint32_t kTextCoord = 32;

char g_uid_text[2 * VORN_UID_LEN + 1];
char g_sig_text[4 * kTextCoord + 1];         // r s
char g_pubkey_text[2 + 4 * kTextCoord + 1];  // 04 x y

constexpr char kDigits[] = "0123456789abcdef";

// Two lower-case digits per byte; no terminator.
char *put_hex(char *out, const std::uint8_t *p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    *out++ = kDigits[p[i] >> 4];
    *out++ = kDigits[p[i] & 0x0F];
  }
  return out;
}

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hexadecimal digits into a 32-byte digest record.
bool parse_digest(const char *text, vorn_dgst_t &md) noexcept {
  std::memset(&md, 0, sizeof md);
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    const int hi = digit_value(text[2 * i]), lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    md.dgst[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  md.dlen = kDigestBytes;
  return true;
}

// A missing text counts as empty.
const std::uint8_t *text_bytes(const char *s) noexcept {
  return reinterpret_cast<const std::uint8_t *>(s != nullptr ? s : "");
}
std::uint32_t text_length(const char *s) noexcept {
  if (s == nullptr) return 0;
  const std::size_t n = std::strlen(s);
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

// Selects the curve (closing the interface when that fails, and going on) and
// derives the key into its slot; the derivation's status.
vorn_status_t derive_key(std::uint32_t curve, const char *salt, const char *info) noexcept {
  if (vorn_ecp_set_curve_byname(curve) != SUCCESS) vorn_cmd_iface_deinit();
  return vorn_ecp_gen_sprk(kKeySlot, kKeySource, text_bytes(salt), text_length(salt),
                           text_bytes(info), text_length(info), kKeyHash);
}

// Two coordinates of qlen bytes as digits one after the other behind
// `prefix`; empty when there are none or they are longer than the text holds.
const char *coords_text(char *text, const char *prefix, std::uint32_t qlen, const std::uint8_t *a,
                        const std::uint8_t *b) noexcept {
  if (qlen == 0 || qlen > kTextCoord) {
    text[0] = '\0';
    return text;
  }
  const std::size_t p = std::strlen(prefix);
  std::memcpy(text, prefix, p);
  char *end = put_hex(put_hex(text + p, a, qlen), b, qlen);
  *end = '\0';
  return text;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_cmd_iface_init_py(void) { return vorn_cmd_iface_init(kDefaultSerial); }

vorn_status_t vorn_cmd_iface_deinit_py(void) { return vorn_cmd_iface_deinit(); }

uint32_t vorn_rand_py(uint32_t words, char **out) {
  if (out == nullptr) {
    vorn_cmd_iface_deinit();
    return E_PARAM;
  }
  *out = nullptr;
  // Refused before anything is allocated, so the text's size stays small.
  if (words > VORN_RAND_WORDS_MAX) {
    vorn_cmd_iface_deinit();
    return E_PARAM;
  }
  const std::size_t n = 4u * std::size_t{words};
  auto *text = static_cast<char *>(std::malloc(2 * n + 1));
  if (text == nullptr) {
    vorn_cmd_iface_deinit();
    return 0xFFFFFFFFu;
  }
  text[0] = '\0';
  *out = text;
  std::uint8_t bytes[4 * VORN_RAND_WORDS_MAX];
  const vorn_status_t st = vorn_rand(bytes, words);
  if (st != SUCCESS) {
    vorn_cmd_iface_deinit();
    return st;
  }
  *put_hex(text, bytes, n) = '\0';
  wipe(bytes, sizeof bytes);
  return SUCCESS;
}

const char *vorn_get_uid_py(void) {
  std::uint8_t uid[VORN_UID_LEN];
  if (vorn_get_uid(uid, 0) != SUCCESS) {
    vorn_cmd_iface_deinit();
    g_uid_text[0] = '\0';
    return g_uid_text;
  }
  *put_hex(g_uid_text, uid, sizeof uid) = '\0';
  return g_uid_text;
}

const char *vorn_sign_py(const char *digest, uint32_t curve, const char *salt, const char *info) {
  if (digest == nullptr || std::strlen(digest) != kDigestDigits) {
    std::fputs("Invalid message digest length\n", stderr);
    return nullptr;
  }
  vorn_dgst_t md;
  if (!parse_digest(digest, md)) {
    std::fputs("Invalid message digest\n", stderr);
    return nullptr;
  }
  derive_key(curve, salt, info);

  vorn_ecdsa_sig_t sig{};
  vorn_ec_point_t puk{};
  vorn_ecp_ecdsa_sign_dgst(&sig, &md, kKeyType, kKeySlot, nullptr);
  vorn_ecp_gen_puk(&puk, kKeyType, kKeySlot);
  if (vorn_ecp_ecdsa_verify_dgst(&sig, &md, &puk) == SUCCESS) {
    vorn_clear_key(kKeyType, kKeySlot, kClearBits);
  } else {
    vorn_cmd_iface_deinit();  // the key stays in its slot
  }
  return coords_text(g_sig_text, "", sig.qlen, sig.r, sig.s);
}

const char *vorn_get_pubkey_py(uint32_t curve, const char *salt, const char *info) {
  const vorn_status_t derived = derive_key(curve, salt, info);
  vorn_ec_point_t puk{};
  vorn_ecp_gen_puk(&puk, kKeyType, kKeySlot);
  if (derived != SUCCESS) {
    vorn_cmd_iface_deinit();
  } else {
    vorn_clear_key(kKeyType, kKeySlot, kClearBits);
  }
  return coords_text(g_pubkey_text, "04", puk.qlen, puk.x, puk.y);
}

}  // extern "C"
