// The engine client against a device that answers with arbitrary bytes: every
// operation (hash, HMAC, CMAC, the cipher modes, XTS, CCM, GCM, ChaCha20 and
// ChaCha20-Poly1305) ends in a status, never writes outside the caller's
// records and buffers (the sanitizers watch them; every buffer is exactly the
// size the frames can fill) and never reports more than it may have written.
//
// Input: operation, hash id (cipher ops: mode and direction), message length
// (2 bytes), key length, update piece size; then the device's answers, each a kind byte (odd: a
// failed exchange with the next byte as its status; even: reply bytes), a 2-byte length and that
// many bytes. When the answers run out the device is silent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "hexra/engine.h"
#include "scripted_device.h"
#include "scripted_glue.h"

namespace {

using hexra::fuzz::Input;

// The reported digest length must fit the record's array. It is looked at only on success, since a
// failed call promises nothing about the record.
void check(vorn_status_t st, const vorn_dgst_t &md) {
  if (st == SUCCESS && md.dlen > sizeof md.dgst) std::abort();
}

using Bytes = std::vector<std::uint8_t>;

// Output room a stream of `len` bytes can fill: one reply per block, the
// flushed tail and the final, each at most `room` bytes.
std::size_t output_room(std::size_t len, std::size_t block, std::size_t room) {
  // With len 100, block 16 and room 32 this gives (6 + 2) * 32 = 256 bytes. An empty message still
  // gets two rooms, for a flush and a final.
  return (len / block + 2) * room;
}

// Feeds `msg` to `update` in pieces; stops at the first failure.
template <class Update>
vorn_status_t feed(const Bytes &msg, std::size_t piece, Bytes &out, std::size_t &written,
                   Update &&update) {
  // An empty message returns SUCCESS without calling update. A piece of 0 would keep the loop from
  // advancing, so callers pass at least 1; 10 bytes in pieces of 4 go out as 4, 4 and 2.
  vorn_status_t st = SUCCESS;
  for (std::size_t at = 0; st == SUCCESS && at < msg.size(); at += piece) {
    const auto n = static_cast<std::uint32_t>(std::min(piece, msg.size() - at));
    std::uint32_t got = 0;
    // Each call may fill a piece's worth of blocks; the room is checked below.
    st = update(out.data() + written, &got, msg.data() + at, n);
    // The count is added before the status is tested, so a failing update is held to the same
    // limit as a successful one.
    written += got;
    if (written > out.size()) std::abort();
  }
  return st;
}

void check_count(std::size_t written, const Bytes &out) {
  if (written > out.size()) std::abort();
}

// Holds msg and key by reference, so both must outlive the run; they are locals of the fuzz entry
// point, which waits for the run to end.
struct CipherCase {
  unsigned op;
  std::uint32_t sel;  // mode and direction
  const Bytes &msg;
  const Bytes &key;
  std::size_t piece;
};

// Op 5 makes one one-shot call, chosen by mode; op 4 streams the message through init, update and
// final.
void run_sp38a(const CipherCase &c) {
  const auto addr = reinterpret_cast<std::uintptr_t>(c.key.data());
  // The key travels as an address in an integer argument. Its length is capped at 64 bytes, so a
  // 200-byte key is announced as 512 bits and the announced length stays within the buffer.
  const auto bits = static_cast<std::uint32_t>(std::min<std::size_t>(c.key.size(), 64) * 8);
  const std::uint8_t iv[16] = {1, 2, 3};
  // Direction and mode come from the same number: 8 gives encryption with mode 3, the CBC
  // encryption, and 3 gives the CBC decryption.
  const bool enc = (c.sel & 8) != 0;
  const unsigned mode = c.sel % 5;
  // Each 16-byte block is allowed 32 bytes of output here, twice its own size.
  Bytes out(output_room(c.msg.size(), 16, 32));
  const auto len = static_cast<std::uint32_t>(c.msg.size());
  if (c.op == 5) {  // one-shots
    std::uint32_t n = 0;
    vorn_status_t st = SUCCESS;
    switch (mode) {
      case 0:
        st = enc ? _vorn_enc_ecb(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits)
                 : _vorn_dec_ecb(out.data(), &n, c.msg.data(), len, 0, 1, 3, 128);
        break;
      case 1: st = _vorn_enc_cfb(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits, iv); break;
      case 2:
        // The null IV exercises the call without a caller's IV, unlike the CFB and CBC cases.
        st = _vorn_dec_ofb(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits, nullptr);
        break;
      case 3:
        st = enc ? _vorn_enc_cbc(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits, iv, 1)
                 : _vorn_dec_cbc(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits, iv, 1);
        break;
      default:
        st = _vorn_enc_ctr(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits, iv, 0);
        break;
    }
    (void)st;
    // The count is tested whatever the status was; n starts at 0, so a call that fails before
    // touching it passes.
    check_count(n, out);
    return;
  }
  // The context gets a heap block of its own, so a write past its end reaches memory the
  // sanitizers guard.
  auto ctx = std::make_unique<vorn_sp38a_ctx>();
  // The stream ignores mode and uses only the direction: CBC encryption with an IV, or CTR
  // decryption with a null one. The update and final calls below must make the same choice, as
  // they work on the context set up here.
  vorn_status_t st = enc ? _vorn_enc_cbc_init(ctx.get(), 0, 0, addr, bits, iv, 0)
                         : _vorn_dec_ctr_init(ctx.get(), 0, 0, addr, bits, nullptr, 1);
  std::size_t written = 0;
  if (st == SUCCESS) {
    st = feed(c.msg, c.piece, out, written,
              [&](std::uint8_t *o, std::uint32_t *n, const std::uint8_t *m, std::uint32_t l) {
                return enc ? vorn_enc_cbc_update(ctx.get(), o, n, m, l)
                           : vorn_dec_ctr_update(ctx.get(), o, n, m, l);
              });
  }
  // The final call appends behind what feed has written, so its own count is added to the total
  // before the check. It is skipped once any earlier step has failed.
  if (st == SUCCESS) {
    std::uint32_t n = 0;
    st = enc ? vorn_enc_cbc_final(ctx.get(), out.data() + written, &n)
             : vorn_dec_ctr_final(ctx.get(), out.data() + written, &n);
    check_count(written + n, out);
  }
}

// The low bit of sel decides: odd values make a one-shot encryption with the caller's key, even
// ones stream a decryption.
void run_xts(const CipherCase &c) {
  const auto addr = reinterpret_cast<std::uintptr_t>(c.key.data());
  const auto bits = static_cast<std::uint32_t>(std::min<std::size_t>(c.key.size(), 64) * 8);
  Bytes out(output_room(c.msg.size(), 16, 32));
  const auto len = static_cast<std::uint32_t>(c.msg.size());
  std::uint32_t n = 0;
  // The one-shot passes the same key address in both places that take one, and a null tweak.
  if ((c.sel & 1) != 0) {
    (void)_vorn_enc_xts(out.data(), &n, c.msg.data(), len, 0, 0, addr, bits, 0, addr, nullptr, 0);
    check_count(n, out);
    return;
  }
  auto ctx = std::make_unique<vorn_sp38e_ctx>();
  const std::uint8_t tweak[16] = {9};
  // The stream passes small fixed numbers where the one-shot passes the key address, so the key
  // buffer plays no part in it.
  vorn_status_t st = _vorn_dec_xts_init(ctx.get(), 0, 1, 2, 256, 1, 3, tweak, 0);
  std::size_t written = 0;
  if (st == SUCCESS) {
    st = feed(c.msg, c.piece, out, written,
              [&](std::uint8_t *o, std::uint32_t *k, const std::uint8_t *m, std::uint32_t l) {
                return vorn_dec_xts_update(ctx.get(), o, k, m, l);
              });
  }
  if (st == SUCCESS) {
    (void)vorn_dec_xts_final(ctx.get(), out.data() + written, &n);
    check_count(written + n, out);
  }
}

// CCM, GCM and ChaCha20-Poly1305 streams: the first half of the message as
// associated data, the rest as payload, then the final.
template <class Ctx, class Aad, class Payload, class Final>
void run_aead(const CipherCase &c, std::size_t block, std::size_t room, Ctx &ctx, vorn_status_t st,
              Aad &&aad, Payload &&payload, Final &&final_fn) {
  (void)ctx;
  // An odd length leaves the extra byte to the payload: 101 bytes split into 50 and 51. The status
  // handed in is that of the caller's init, and if it is a failure none of the callbacks runs.
  const std::size_t half = c.msg.size() / 2;
  const Bytes ad(c.msg.begin(), c.msg.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes pt(c.msg.begin() + static_cast<std::ptrdiff_t>(half), c.msg.end());
  // Sized from the payload alone, because the associated-data callbacks pass null for the output.
  Bytes out(output_room(pt.size(), block, room));
  // All associated data goes in before the first payload byte. This loop does not use feed, as
  // there is no output to count.
  for (std::size_t at = 0; st == SUCCESS && at < ad.size(); at += c.piece) {
    st = aad(ad.data() + at, static_cast<std::uint32_t>(std::min(c.piece, ad.size() - at)));
  }
  std::size_t written = 0;
  if (st == SUCCESS) st = feed(pt, c.piece, out, written, payload);
  if (st == SUCCESS) {
    // The tag has its own 16-byte heap block, so a longer tag would show as an overrun instead of
    // landing in the output buffer.
    auto tag = std::make_unique<std::array<std::uint8_t, 16>>();
    std::uint32_t n = 0;
    (void)final_fn(out.data() + written, &n, tag->data());
    check_count(written + n, out);
  }
}

// Op 11 makes a one-shot call, while ops 7 and 10 stream through run_aead. The remainder of sel by
// 3 picks CCM, GCM or ChaCha20-Poly1305; for instance 9 is CCM encryption and 4 is GCM decryption.
void run_ccm_gcm_chacha(const CipherCase &c) {
  const auto addr = reinterpret_cast<std::uintptr_t>(c.key.data());
  const auto bits = static_cast<std::uint32_t>(std::min<std::size_t>(c.key.size(), 64) * 8);
  // Sixteen bytes cover both nonce lengths used below, 13 for CCM and 12 for the other two.
  const std::uint8_t nonce[16] = {7};
  const bool enc = (c.sel & 8) != 0;
  const unsigned kind = c.sel % 3;
  if (c.op == 11) {  // one-shots
    const auto half = static_cast<std::uint32_t>(c.msg.size() / 2);
    // Subtracting, not halving again, keeps the odd byte. The associated data is the front of the
    // message and the payload starts at offset half, so the two ranges do not overlap.
    const auto rest = static_cast<std::uint32_t>(c.msg.size()) - half;
    const std::size_t block = kind == 2 ? 64 : 16;
    // For a rest of 100 bytes ChaCha20-Poly1305 gets (1 + 2) * 64 = 192 bytes, and CCM or GCM gets
    // (6 + 2) * 16 = 128.
    Bytes out(output_room(rest, block, kind == 2 ? 64 : 16));
    auto tag = std::make_unique<std::array<std::uint8_t, 16>>();
    std::uint32_t n = 0;
    const vorn_chacha_params_t params{0, addr, bits, nonce, 12, {}};
    switch (kind) {
      case 0:
        (void)(enc ? _vorn_enc_ccm : _vorn_dec_ccm)(out.data(), &n, c.msg.data() + half, rest, 0, 0,
                                                    addr, bits, nonce, 13, c.msg.data(), half,
                                                    tag->data(), 16);
        break;
      case 1:
        (void)(enc ? _vorn_enc_gcm : _vorn_dec_gcm)(out.data(), &n, c.msg.data() + half, rest, 0, 0,
                                                    addr, bits, nonce, 12, c.msg.data(), half,
                                                    tag->data(), 16);
        break;
      default:
        (void)(enc ? vorn_chacha20_poly1305_enc : vorn_chacha20_poly1305_dec)(
            out.data(), &n, tag->data(), &params, c.msg.data(), half, c.msg.data() + half, rest);
        break;
    }
    check_count(n, out);
    return;
  }
  if (kind == 0) {
    auto ctx = std::make_unique<vorn_sp38c_ctx>();
    // CCM is told both lengths up front, so they must be the split that run_aead makes: half
    // rounded down as associated data, the remainder as payload. Change one and the other has to
    // follow.
    const vorn_status_t st = (enc ? _vorn_enc_ccm_init : _vorn_dec_ccm_init)(
        ctx.get(), 0, 0, addr, bits, nonce, 13, c.msg.size() / 2, c.msg.size() - c.msg.size() / 2,
        16);
    // One update function takes both kinds of input: null output and count pointers go with
    // associated data, real ones with payload.
    run_aead(
        c, 16, 16, ctx, st,
        [&](const std::uint8_t *m, std::uint32_t l) {
          return (enc ? vorn_enc_ccm_update : vorn_dec_ccm_update)(ctx.get(), nullptr, nullptr, m,
                                                                   l);
        },
        [&](std::uint8_t *o, std::uint32_t *n, const std::uint8_t *m, std::uint32_t l) {
          return (enc ? vorn_enc_ccm_update : vorn_dec_ccm_update)(ctx.get(), o, n, m, l);
        },
        [&](std::uint8_t *o, std::uint32_t *n, std::uint8_t *t) {
          return (enc ? vorn_enc_ccm_final : vorn_dec_ccm_final)(ctx.get(), o, n, t);
        });
  } else if (kind == 1) {
    auto ctx = std::make_unique<vorn_sp38d_ctx>();
    // Here small fixed numbers and a length of 128 stand where the CCM init passes the key address
    // and its bits.
    const vorn_status_t st =
        (enc ? _vorn_enc_gcm_init : _vorn_dec_gcm_init)(ctx.get(), 0, 1, 4, 128, nonce, 12);
    run_aead(
        c, 16, 16, ctx, st,
        [&](const std::uint8_t *m, std::uint32_t l) {
          return (enc ? vorn_enc_gcm_update : vorn_dec_gcm_update)(ctx.get(), nullptr, nullptr, m,
                                                                   l);
        },
        [&](std::uint8_t *o, std::uint32_t *n, const std::uint8_t *m, std::uint32_t l) {
          return (enc ? vorn_enc_gcm_update : vorn_dec_gcm_update)(ctx.get(), o, n, m, l);
        },
        [&](std::uint8_t *o, std::uint32_t *n, std::uint8_t *t) {
          // GCM takes the tag length at the final call, whereas CCM was given it at init.
          return (enc ? vorn_enc_gcm_final : vorn_dec_gcm_final)(ctx.get(), o, n, t, 16);
        });
  } else {
    auto ctx = std::make_unique<vorn_chacha_ctx>();
    // The parameters point at nonce and the key, and all three stay in scope until run_aead has
    // returned.
    const vorn_chacha_params_t params{0, addr, bits, nonce, 12, {}};
    const vorn_status_t st = (enc ? vorn_chacha20_poly1305_enc_init
                                  : vorn_chacha20_poly1305_dec_init)(ctx.get(), &params);
    run_aead(
        c, 64, 64, ctx, st,
        [&](const std::uint8_t *m, std::uint32_t l) {
          return (enc ? vorn_chacha20_poly1305_enc_update : vorn_chacha20_poly1305_dec_update)(
              ctx.get(), nullptr, nullptr, m, l);
        },
        [&](std::uint8_t *o, std::uint32_t *n, const std::uint8_t *m, std::uint32_t l) {
          return (enc ? vorn_chacha20_poly1305_enc_update : vorn_chacha20_poly1305_dec_update)(
              ctx.get(), o, n, m, l);
        },
        [&](std::uint8_t *o, std::uint32_t *n, std::uint8_t *t) {
          return (enc ? vorn_chacha20_poly1305_enc_final : vorn_chacha20_poly1305_dec_final)(
              ctx.get(), o, n, t);
        });
  }
}

// Two bits of sel choose the case: bit 0 a 16-byte or 12-byte IV, bit 1 a one-shot decryption or a
// streamed encryption. So 3 decrypts in one call with 16 bytes, and 4 streams with 12.
void run_chacha(const CipherCase &c) {
  const auto addr = reinterpret_cast<std::uintptr_t>(c.key.data());
  const auto bits = static_cast<std::uint32_t>(std::min<std::size_t>(c.key.size(), 64) * 8);
  const std::uint8_t iv[16] = {5};
  const vorn_chacha_params_t params{0, addr, bits, iv, (c.sel & 1) != 0 ? 16u : 12u, {1, 0, 0, 0}};
  // The longest message, 1499 bytes, gets (23 + 2) * 64 = 1600 bytes.
  Bytes out(output_room(c.msg.size(), 64, 64));
  std::uint32_t n = 0;
  if ((c.sel & 2) != 0) {
    (void)vorn_chacha_dec(out.data(), &n, &params, c.msg.data(),
                          static_cast<std::uint32_t>(c.msg.size()));
    check_count(n, out);
    return;
  }
  auto ctx = std::make_unique<vorn_chacha_ctx>();
  vorn_status_t st = vorn_chacha_enc_init(ctx.get(), &params);
  std::size_t written = 0;
  if (st == SUCCESS) {
    st = feed(c.msg, c.piece, out, written,
              [&](std::uint8_t *o, std::uint32_t *k, const std::uint8_t *m, std::uint32_t l) {
                return vorn_chacha_enc_update(ctx.get(), o, k, m, l);
              });
  }
  if (st == SUCCESS) {
    (void)vorn_chacha_enc_final(ctx.get(), out.data() + written, &n);
    check_count(written + n, out);
  }
}

// Elliptic-curve and RSA operations: records on the heap, exactly sized, and
// every point or signature read back within its fields.
void run_ec_rsa(std::uint32_t sel) {
  auto puk = std::make_unique<vorn_ec_point_t>();
  auto sig = std::make_unique<vorn_ecdsa_sig_t>();
  auto md = std::make_unique<vorn_dgst_t>();
  // The signing and verifying calls take this record as input, so it needs a length; 32 is set by
  // hand because no hash was run.
  md->dlen = 32;
  // A point or signature is judged only if the call succeeded; its reported length may then be at
  // most 72.
  if (vorn_ecp_gen_puk(puk.get(), 6, 14) == SUCCESS && puk->qlen > 72) std::abort();
  if (vorn_ecp_ecdsa_sign_dgst(sig.get(), md.get(), 6, 14, nullptr) == SUCCESS && sig->qlen > 72) {
    std::abort();
  }
  // Replaces whatever length the device reported, and has to come before ss is sized from it. With
  // sel 5 the point claims 5 bytes and the secret buffer holds exactly 5, so one byte more is
  // caught.
  puk->qlen = sel % 73;
  Bytes ss(puk->qlen);
  (void)vorn_ecp_ecccdh_2e(puk.get(), 1, ss.data());
  (void)vorn_ecp_ecccdh_2e2s(puk.get(), puk.get(), 1, 6, 2, ss.data());
  (void)vorn_ecp_ecdsa_verify_dgst(sig.get(), md.get(), puk.get());
  const std::uint32_t type = sel % 4;
  // Types 0 to 3 give 128, 256, 384 and 512 bytes. With sel 6 the type is 2, the length 384, and
  // the optional last operand of the signing call is present because bit 2 is set.
  const std::size_t len = 128u * (type + 1);
  // One buffer serves as every operand, which works because the calls only have to end in a
  // status, not in a valid signature.
  const Bytes operand(len, 0x33);
  Bytes out(len);
  (void)vorn_rsa_sign(out.data(), type, operand.data(), 65537, operand.data(), operand.data(),
                      (sel & 4) != 0 ? operand.data() : nullptr);
  (void)vorn_rsa_verify(operand.data(), type, operand.data(), 3, operand.data());
}

// Key slots, derivations, random numbers, DRBG, OTP, identity and the text
// helpers: every output exactly as large as the call may write.
void run_keys_and_maintenance(std::uint32_t sel, std::size_t key_len) {
  const Bytes key(std::min<std::size_t>(key_len, 72), 0x4B);
  const auto bits = static_cast<std::uint32_t>(key.size() * 8);
  const std::uint32_t mode = sel % 5;
  const std::size_t n = key.size();
  // Modes 1 and 3 add 8 bytes; modes 2 and 4 first round up to a multiple of 8. A 20-byte key thus
  // needs 28 or 32 bytes, and 20 in mode 0.
  const std::size_t wrapped = mode == 1 || mode == 3   ? n + 8
                              : mode == 2 || mode == 4 ? (n + 7) / 8 * 8 + 8
                                                       : n;
  // The size is cut at 72, so a 70-byte key in mode 1 gets 72 bytes and not 78. The import call is
  // handed this same buffer after the export.
  Bytes out(std::min<std::size_t>(wrapped, 72));
  (void)vorn_export_wrapped_key(1, 2, out.data(), bits, 1, 256, mode, nullptr);
  (void)vorn_import_wrapped_key(1, 2, out.data(), bits, 1, 256, mode, nullptr);
  const Bytes iv(64, 0x1F), label(8, 0x2E);  // an IV as long as any PRF output
  (void)_vorn_kdf(1, 3, 256, sel % 3, 3, sel & 1, iv.data(), 0, 0, 0,
                  reinterpret_cast<std::uintptr_t>(key.data()), std::min<std::uint32_t>(bits, 512),
                  label.data(), 8, label.data(), 8);
  // Four bytes per unit of the count passed to the call: sel 9 asks for 9 and provides 36 bytes.
  Bytes random(4 * (sel % 65));
  (void)vorn_rand(random.data(), static_cast<std::uint32_t>(sel % 65));
  // The length is in bits and a multiple of 8, from 0 to 1024. A key_len of 200 leaves 71, so 568
  // bits and a 71-byte buffer.
  const std::uint32_t drbg_bits = 8 * static_cast<std::uint32_t>(key_len % 129);
  Bytes drbg((drbg_bits + 7) / 8);
  (void)vorn_drbg_generate(drbg.data(), drbg_bits, 0, 0, nullptr, 0, 0);
  // Takes key_len without the cap of 72 used for the key, so reads of up to 255 bytes are tried.
  Bytes otp(key_len);
  (void)vorn_read_otp(otp.data(), static_cast<std::uint32_t>(otp.size()), 0x10);
  (void)vorn_get_otp_rwlck(0x10);
  auto uid = std::make_unique<std::array<std::uint8_t, 32>>();
  (void)vorn_get_uid(uid->data(), 0);
  auto info = std::make_unique<vorn_dev_info_t>();
  (void)vorn_get_dev_info(info.get());
  std::uint32_t v1 = 0, v2 = 0;
  (void)vorn_rt_version(&v1, &v2);
  // The call hands back a buffer through this pointer and the caller frees it. Starting from null
  // keeps the free harmless if nothing was handed back.
  char *text = nullptr;
  (void)vorn_rand_py(sel % 8, &text);
  std::free(text);
  (void)vorn_get_uid_py();
  (void)vorn_sign_py("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 0, "s",
                     "i");
  (void)vorn_get_pubkey_py(0, nullptr, "i");
}

}  // namespace

// Reads the header, queues every device answer, and only then runs the one chosen operation, so
// the answers are in place before the first exchange. Input that is too short reads as zeros: an
// empty one streams a hash of an empty message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  const unsigned op = in.byte() % 14;
  const std::uint32_t hash = in.byte() % 10;  // 9 is refused
  const std::size_t msg_len = in.u16() % 1500;
  const std::size_t key_len = in.byte();
  // Ranges from 1 to 256; the added 1 keeps the update loops advancing.
  const std::size_t piece = std::size_t{in.byte()} + 1;

  auto &dev = hexra::test::ScriptedDevice::instance();
  // The scripted device is shared by all runs in the process, so it is reset before new answers
  // are queued; the outcome then depends on this input alone.
  dev.reset();
  hexra::test::reset_glue();
  // Taken from the input's size, so it costs no input byte.
  hexra::test::glue().open = (size & 1) != 0;  // both paths of the identity calls
  // Each round consumes at least the kind byte, which guarantees an end. A failure kind with
  // nothing after it queues status 0.
  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    if (kind % 2 == 1) {
      dev.fail(in.byte());
    } else {
      // The length is cut to 0 to 599 and then to what is left: a reply that claims 500 bytes with
      // 20 remaining is queued with 20.
      const auto reply = in.bytes(in.u16() % 600);
      dev.reply_raw(std::vector<std::uint8_t>(reply.begin(), reply.end()));
    }
  }

  // Message and key have fixed contents and only their lengths vary, which leaves the input bytes
  // for the device's answers.
  const std::vector<std::uint8_t> msg(msg_len, 0x5A);
  const std::vector<std::uint8_t> key(key_len, 0x4B);
  const auto key_addr = reinterpret_cast<std::uintptr_t>(key.data());
  // Not capped as in the cipher runs: a 255-byte key is announced to HMAC and CMAC as 2040 bits.
  const auto key_bits = static_cast<std::uint32_t>(key_len * 8);
  auto md = std::make_unique<vorn_dgst_t>();  // exactly sized, so overruns show
  vorn_status_t st = SUCCESS;
  const CipherCase cipher{op, hash, msg, key, piece};
  // Ops 4 to 13 finish inside the switch; 0 to 3, the digest and MAC operations, go on below.
  switch (op) {
    case 4:
    case 5: run_sp38a(cipher); return 0;
    case 6: run_xts(cipher); return 0;
    case 7:
    case 10:
    case 11: run_ccm_gcm_chacha(cipher); return 0;
    case 12: run_ec_rsa(hash); return 0;
    case 13: run_keys_and_maintenance(hash, key_len); return 0;
    case 8:
    case 9: run_chacha(cipher); return 0;
    default: break;
  }
  // The three one-shots draw on the same queue of answers in turn, so what the hash consumes is
  // gone for the HMAC and the CMAC.
  if (op == 3) {
    check(vorn_hash(md.get(), msg.data(), static_cast<std::uint32_t>(msg_len), hash), *md);
    check(_vorn_hmac(md.get(), msg.data(), static_cast<std::uint32_t>(msg_len), hash, 0, key_addr,
                     key_bits),
          *md);
    check(_vorn_cmac(md.get(), msg.data(), static_cast<std::uint32_t>(msg_len), 0, 1, 7, 128), *md);
    return 0;
  }
  if (op == 2) {
    auto ctx = std::make_unique<vorn_cmac_ctx>();
    st = _vorn_cmac_init(ctx.get(), hash, 0, key_addr, key_bits);
    for (std::size_t at = 0; st == SUCCESS && at < msg_len; at += piece) {
      st = vorn_cmac_update(ctx.get(), msg.data() + at,
                            static_cast<std::uint32_t>(std::min(piece, msg_len - at)));
    }
    // The digest is checked only if init and every update succeeded, as the final call is skipped
    // otherwise.
    if (st == SUCCESS) check(vorn_cmac_final(ctx.get(), md.get()), *md);
    return 0;
  }
  // Plain hashing (op 0) and HMAC (op 1) share one context type, so a single loop serves both;
  // init, update and final must all follow the same op.
  auto ctx = std::make_unique<vorn_hmac_ctx>();
  st = op == 0 ? vorn_hash_init(ctx.get(), hash)
               : _vorn_hmac_init(ctx.get(), hash, 0, key_addr, key_bits);
  for (std::size_t at = 0; st == SUCCESS && at < msg_len; at += piece) {
    const auto n = static_cast<std::uint32_t>(std::min(piece, msg_len - at));
    st = op == 0 ? vorn_hash_update(ctx.get(), msg.data() + at, n)
                 : vorn_hmac_update(ctx.get(), msg.data() + at, n);
  }
  if (st == SUCCESS) {
    check(op == 0 ? vorn_hash_final(ctx.get(), md.get()) : vorn_hmac_final(ctx.get(), md.get()),
          *md);
  }
  return 0;
}
