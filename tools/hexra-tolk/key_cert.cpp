/*
 * Splits a key certificate into body and signature, decodes the body's CBOR map and checks the
 * signature. parse_key_cert moves one Reader through the body from front to back, and for each
 * entry either takes the value's bytes or skips them. Decoding errors go through Reader::fail and
 * become a VerifyError. Parsing does not check the signature: that is a separate call to
 * verify_key_cert, which needs the body bytes exactly as they were received.
 */
#include "key_cert.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "ec_keys.h"
#include "errors.h"

namespace hexra::tolk_tool {
namespace {

constexpr std::size_t kSignatureLen = 64;
constexpr std::string_view kDomain = "TOLK-AC1";
// Bounds the recursion in skip, and with it the stack a nested body can use. A map value starts at
// depth 1, and an item at depth 5 is refused.
constexpr int kMaxDepth = 4;

// A reader of the CBOR subset in certificate bodies: unsigned integers,
// byte and text strings, and (skipped) arrays and maps.
class Reader {
 public:
  explicit Reader(client::ByteView data) : data_(data) {}

  struct Head {
    int major;
    std::uint64_t arg;
  };

  // The top three bits of the first byte are the major type, the low five the argument or the size
  // of it. The bytes 0x58 0x41 give major 2 and info 24, so one more byte is read: a byte string
  // of length 65.
  Head head() {
    const std::uint8_t first = take(1)[0];
    const int info = first & 0x1F;
    std::uint64_t arg = static_cast<std::uint64_t>(info);
    if (info >= 24 && info <= 27) {
      arg = 0;
      // Info 24 to 27 means 1, 2, 4 or 8 further bytes, big-endian: 0x19 0x01 0x00 has info 25 and
      // yields 256.
      for (std::uint8_t b : take(std::size_t{1} << (info - 24))) arg = arg << 8 | b;
    } else if (info > 27) {
      // Info 28 to 30 is reserved and 31 marks indefinite lengths; none of them is accepted.
      fail("bad cbor additional-info");
    }
    return {first >> 5, arg};
  }

  client::ByteView take(std::uint64_t n) {
    // Compared with what remains rather than as pos_ + n, which could wrap for a huge n. pos_
    // never passes the end, so the subtraction cannot wrap, and the casts below lose nothing.
    if (n > data_.size() - pos_) fail("certificate body cut short");
    client::ByteView out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // Expects the head to be consumed already and moves past the content only; an unsigned integer
  // has none left.
  void skip(const Head &h, int depth) {
    if (depth > kMaxDepth) fail("certificate body nested too deeply");
    switch (h.major) {
      case 0: return;
      case 2:
      case 3: take(h.arg); return;
      case 4:
        for (std::uint64_t i = 0; i < h.arg; ++i) skip(head(), depth + 1);
        return;
      case 5:
        for (std::uint64_t i = 0; i < 2 * h.arg; ++i) skip(head(), depth + 1);
        return;
      // Reached for negative integers, tags, and floats or simple values (majors 1, 6 and 7).
      default: fail("unsupported cbor major type " + std::to_string(h.major));
    }
  }

  [[noreturn]] static void fail(const std::string &what) {
    throw VerifyError("key certificate: " + what);
  }

 private:
  client::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace

KeyCert parse_key_cert(client::ByteView certificate) {
  // With exactly 64 bytes the body would be empty, so at least 65 are needed; this also keeps the
  // subtraction below from wrapping.
  if (certificate.size() <= kSignatureLen) Reader::fail("too short to hold a body and a signature");
  KeyCert cert;
  const std::size_t body_len = certificate.size() - kSignatureLen;
  cert.body.assign(certificate.begin(), certificate.begin() + static_cast<std::ptrdiff_t>(body_len));
  cert.signature.assign(certificate.begin() + static_cast<std::ptrdiff_t>(body_len), certificate.end());

  // The reader only views cert.body, so the fields taken from it are copied into their own
  // storage.
  Reader r(cert.body);
  const Reader::Head map = r.head();
  if (map.major != 5) Reader::fail("body is not a CBOR map");
  for (std::uint64_t i = 0; i < map.arg; ++i) {
    const Reader::Head key = r.head();
    if (key.major != 0) Reader::fail("body key is not an unsigned integer");
    const Reader::Head value = r.head();
    const bool string = value.major == 2 || value.major == 3;
    if (key.arg == 1 && value.major == 3) {
      client::ByteView text = r.take(value.arg);
      cert.label = std::string(text.begin(), text.end());
    } else if (key.arg == 3 && value.major == 2) {
      client::ByteView bytes = r.take(value.arg);
      cert.public_key.assign(bytes.begin(), bytes.end());
    } else if (key.arg == 6 && value.major == 2) {
      client::ByteView bytes = r.take(value.arg);
      cert.user_info = client::Bytes(bytes.begin(), bytes.end());
    } else if ((key.arg == 1 || key.arg == 3 || key.arg == 6) && !string) {
      Reader::fail("body key " + std::to_string(key.arg) + " has the wrong kind");
    } else {
      // A value that is not used must still be consumed, or the next head would be read from the
      // middle of it.
      r.skip(value, 1);
    }
  }
  // Also catches a body without key 3, since public_key is then still empty.
  if (cert.public_key.size() != 65) Reader::fail("body holds no 65-byte public key (key 3)");
  return cert;
}

client::Bytes key_cert_message(const KeyCert &cert) {
  // The 8-byte prefix is part of what is signed but not of the certificate: a 100-byte body gives
  // a 108-byte message.
  client::Bytes message(kDomain.size() + cert.body.size());
  std::copy(kDomain.begin(), kDomain.end(), message.begin());
  std::copy(cert.body.begin(), cert.body.end(), message.begin() + static_cast<std::ptrdiff_t>(kDomain.size()));
  return message;
}

bool verify_key_cert(const KeyCert &cert, client::ByteView dik_public_key) {
  PkeyPtr dik = point_key(dik_public_key);
  return dik && verify_raw(dik.get(), key_cert_message(cert), cert.signature);
}

}  // namespace hexra::tolk_tool
