// Test side of the simulated TOLK engine: raw frames through libhexra, a
// reader for reply maps, and the host's cryptography written directly
// against OpenSSL (not the simulator's code), so tests check the device
// against an independent host.
#pragma once

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cbor_build.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace tolk_host {

using Bytes = std::vector<std::uint8_t>;
namespace cb = hexra::tolk_test::cb;

// Drives one simulated TOLK device from the host side and checks what it returns. A Device starts
// the simulator and opens libhexra's interface, which has to be open before any exchange. exchange
// builds a frame in the library's buffer, runs it, and has parse_reply turn the answer into a
// Reply through the bounds-checked Reader. Malformed replies throw, while wrong padding or length
// is recorded as a test failure. The functions at the end do the host's half of key agreement,
// encryption, MACs and signature checks.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) { return cb::cat(parts); }

// ---- reply maps ----------------------------------------------------------

// One value of a reply map: integers, strings and arrays of those.
struct Value {
  // Tells which of the other members is filled; byte and text strings both use `bytes`.
  int major = 0;  // 0 uint, 2 bytes, 3 text, 4 array
  std::uint64_t u = 0;
  Bytes bytes;
  std::vector<Value> items;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

class Reader {
 public:
  explicit Reader(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
  // Reads a CBOR head: the top three bits are the major type, the low five the argument or its
  // size. Values 24 to 27 mean 1, 2, 4 or 8 big-endian bytes follow, so 19 01 00 is major 0 with
  // argument 256. Indefinite lengths (31) are refused like the reserved values.
  std::uint64_t arg(int &major) {
    need(1);
    std::uint8_t b = p_[pos_++];
    major = b >> 5;
    unsigned info = b & 0x1Fu;
    if (info < 24) return info;
    if (info > 27) throw std::runtime_error("bad head");
    std::size_t size = std::size_t{1} << (info - 24);
    need(size);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | p_[pos_++];
    return v;
  }
  Value value() {
    Value v;
    std::uint64_t a = arg(v.major);
    if (v.major == 0) {
      v.u = a;
    } else if (v.major == 2 || v.major == 3) {
      // Checked before the copy, since the length comes from the device and may exceed the window.
      need(a);
      v.bytes.assign(p_ + pos_, p_ + pos_ + a);
      pos_ += a;
    } else if (v.major == 4) {
      // The count needs no check of its own: every element takes at least one byte, so a count
      // that is too large ends in need() throwing at the end of the window. Maps inside a reply
      // are refused below.
      for (std::uint64_t i = 0; i < a; ++i) v.items.push_back(value());
    } else {
      throw std::runtime_error("unexpected major type " + std::to_string(v.major));
    }
    return v;
  }
  std::size_t pos() const { return pos_; }

 private:
  void need(std::uint64_t k) {
    // pos_ never passes n_, so the subtraction cannot wrap, whereas pos_ + k could with a 64-bit
    // length.
    if (k > n_ - pos_) throw std::runtime_error("reply runs past its window");
  }
  const std::uint8_t *p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

struct Reply {
  int frame_status = -1;  // cmd_execution's result
  std::map<std::uint64_t, Value> keys;
  std::size_t map_length = 0;
  bool has(std::uint64_t k) const { return keys.count(k) != 0; }
  // Throws std::out_of_range if the frame failed or the map has no key 0.
  std::uint64_t status() const { return keys.at(0).u; }
  std::uint64_t u(std::uint64_t k) const { return keys.at(k).u; }
  const Bytes &bytes(std::uint64_t k) const { return keys.at(k).bytes; }
};

inline Reply parse_reply(int frame_status, const std::uint8_t *window, std::size_t len) {
  Reply r;
  r.frame_status = frame_status;
  // A failed frame has no map to read, so the Reply stays empty apart from its status.
  if (frame_status != 0) return r;
  Reader in(window, len);
  int major = 0;
  std::uint64_t pairs = in.arg(major);
  if (major != 5) throw std::runtime_error("reply is not a map");
  for (std::uint64_t i = 0; i < pairs; ++i) {
    Value key = in.value();
    if (key.major != 0) throw std::runtime_error("reply key is not an unsigned integer");
    // emplace keeps the first value and reports the second, so a repeated key is an error and not
    // silently dropped.
    if (!r.keys.emplace(key.u, in.value()).second) throw std::runtime_error("reply key twice");
  }
  // The bytes after this point are padding, which exchange checks.
  r.map_length = in.pos();
  return r;
}

// ---- frames through libhexra --------------------------------------------

inline Reply exchange(std::uint8_t sub, const Bytes &payload, std::uint8_t feature = 0x15) {
  std::uint8_t *f = cmd_buf_ptr_get();
  // Overwrites the previous frame, so leftover zeros cannot pass the padding check below.
  std::memset(f, 0xA5, HEXRA_FRAME_BUF_SIZE);
  cmd_header_init(f, static_cast<std::uint32_t>(HEXRA_FRAME_MIN_SIZE + payload.size()),
                  HEXRA_FRAME_CMD_CODE, feature, sub);
  if (!payload.empty()) std::memcpy(f + HEXRA_FRAME_HDR_SIZE, payload.data(), payload.size());
  // Must come after the header and payload are in place, as the checksum covers what is in the
  // frame.
  cmd_crc_calc(f);
  int rc = static_cast<int>(cmd_execution(f, 456));
  // The window is the 456-byte reply without its 6-byte header and 2-byte CRC, hence 448.
  Reply r = parse_reply(rc, f + 6, 448);
  if (rc == 0) {
    // A reply frame is 456 bytes: the map, zero padding, the CRC.
    EXPECT_EQ(f[0] | f[1] << 8, 456);
    // Starts right behind the map and stops at 454, where the CRC begins.
    for (std::size_t i = 6 + r.map_length; i < 454; ++i) EXPECT_EQ(f[i], 0) << "padding at " << i;
  }
  return r;
}

// A simulator with one device and libhexra's interface open on it.
class Device {
 public:
  explicit Device(const std::string &spec = "", std::vector<std::string> extra = {})
      : serial_(hexra::test::unique_serial("TK")), sim_(args(spec, std::move(extra))) {
    // If this throws, the destructor does not run, but sim_ is already built and is still
    // destroyed.
    open();
  }
  ~Device() { vorn_cmd_iface_deinit(); }
  const std::string &serial() const { return serial_; }
  hexra::test::Simulator &sim() { return sim_; }
  std::string ctl(const std::string &words) {
    auto r = sim_.ctl(words);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }
  // `ctl info` without the clock line.
  std::string state() {
    // The clock moves between two calls; without its line, two states can be compared as plain
    // strings.
    std::string out = ctl("info " + serial_), kept;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start + 1);
      // With position 0, rfind matches only at the start of the line, so this is a prefix test.
      if (line.rfind("clock_ms=", 0) != 0) kept += line;
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return kept;
  }
  void restart() {
    vorn_cmd_iface_deinit();
    sim_.restart();
    open();
  }
  // Pulled out and plugged in again; the interface reopened on it.
  void replug() {
    // The device goes away while the interface is still open on it; the interface is closed only
    // afterwards and reopened once the device is back.
    ctl("unplug " + serial_);
    vorn_cmd_iface_deinit();
    ctl("replug " + serial_);
    open();
  }

 private:
  std::vector<std::string> args(const std::string &spec, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--device",
                                  "serial=" + serial_ + (spec.empty() ? "" : "," + spec)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  void open() {
    std::wstring w(serial_.begin(), serial_.end());
    if (vorn_cmd_iface_init(w.c_str()) != 0) {
      throw std::runtime_error("cannot open the simulated device");
    }
  }
  // Must stay declared above sim_: args() reads it while sim_ is being constructed.
  std::string serial_;
  hexra::test::Simulator sim_;
};

// ---- host cryptography ---------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes sha256(const Bytes &data) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

inline Bytes hmac(const Bytes &key, const Bytes &msg) {
  Bytes out(32);
  std::size_t len = 0;
  char md[] = "SHA256";
  EVP_Q_mac(nullptr, "HMAC", nullptr, md, nullptr, key.data(), key.size(), msg.data(), msg.size(),
            out.data(), out.size(), &len);
  return out;
}

// RFC 5869 with a 32-byte zero salt, one output block, written out by hand.
inline Bytes hkdf(const Bytes &secret, std::string_view info) {
  // Extract: the salt is the HMAC key and the secret the message.
  Bytes prk = hmac(Bytes(32, 0), secret);
  Bytes msg = B(info);
  // The counter of the first block. There is no earlier block to put in front, so the message is
  // just info and 0x01, and the output is limited to 32 bytes.
  msg.push_back(0x01);
  return hmac(prk, msg);
}

// The braces make a vector holding the one byte `sub`; parentheses would make `sub` zero bytes.
// Since the MAC covers the sub-command, one made for ASK_MANAGE does not fit another request.
inline Bytes token_mac(const Bytes &token, std::uint8_t sub) { return hmac(token, Bytes{sub}); }

inline Bytes aes(bool enc, const Bytes &key, const Bytes &iv, const Bytes &in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), enc ? 1 : 0, nullptr);
  // Without padding the input must be a multiple of 16 bytes, and the output has the same length:
  // a 32-byte digest stays 32 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(in.size() + 16);
  int n = 0, t = 0;
  EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx.get(), out.data() + n, &t);
  out.resize(static_cast<std::size_t>(n + t));
  return out;
}

inline Bytes random(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

inline Pkey point_key(const Bytes &point) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY *key = nullptr;
  // A point OpenSSL rejects gives a null key, which verify turns into false.
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// ECDSA P-256/SHA-256 over msg with a raw r||s signature.
inline bool verify(const Bytes &point, const Bytes &msg, const Bytes &rs) {
  Pkey key = point_key(point);
  if (!key || rs.size() != 64) return false;
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // Splits the signature into r (bytes 0 to 31) and s (32 to 63). set0 takes ownership of both
  // numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  // EVP_DigestVerify expects ECDSA signatures in DER, not as raw r||s. With der null, i2d
  // allocates the buffer, which is why it is released with OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(len), msg.data(), msg.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The host's ephemeral key pair of one agreement.
struct HostKey {
  // Each object generates a new pair, so every Agreement has its own secret.
  Pkey key{EVP_EC_gen("prime256v1")};
  Bytes pub() const {
    // An uncompressed P-256 point: one format byte and two 32-byte coordinates.
    Bytes out(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                    &len);
    return out;
  }
  Bytes agree(const Bytes &device_pub) const {
    Pkey peer = point_key(device_pub);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    // ECDH on P-256 yields the 32-byte x coordinate of the shared point. It is returned raw;
    // Agreement::key() runs it through hkdf.
    Bytes secret(32);
    std::size_t len = secret.size();
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
    EVP_PKEY_derive(ctx.get(), secret.data(), &len);
    return secret;
  }
};

}  // namespace tolk_host
