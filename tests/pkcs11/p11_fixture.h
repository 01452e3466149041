// The PKCS#11 module's tests: its objects against the scripted device. Every
// test starts with a reset device (buffer filled with 0xEE, nothing queued),
// the module not initialised and slot 0 current; initialise() gives the
// process the sessions 1 to kOwnSessions, logged in as the user, as if it had
// opened them and logged in itself. Expected request bytes are
// written in the tests as field tables, never taken from the module's
// layouts: a request must hold exactly the listed fields after the tag, every
// other byte up to the CRC zero.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hexra/link.h"
#include "hexra_p11_tag.h"
#include "process_state.h"
#include "scripted_device.h"
#include "scripted_glue.h"

extern "C" {
extern std::uint8_t isInitialised;
struct hexra_p11_slot_ctx {
  std::uint32_t reserved;
  std::uint32_t slot_id;
};
extern hexra_p11_slot_ctx gPkcs11_slot_ctx;
}

namespace hexra::p11_test {

using Bytes = std::vector<std::uint8_t>;
using hexra::test::Request;
using hexra::test::ScriptedDevice;

std::vector<std::string> &log_lines();

inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
inline Bytes u64(std::uint64_t v) {
  Bytes b(8);
  for (unsigned i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// n bytes counting up from `start` (wrapping), easy to tell apart in a diff.
inline Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// A field of a request or reply: bytes at a frame offset.
struct Field {
  std::size_t offset;
  Bytes bytes;
};
using Fields = std::vector<Field>;

// What one request must look like: header and reply length.
struct Shape {
  std::uint8_t feature;
  std::uint8_t sub;
  std::size_t total;
  std::uint16_t reply;
};

class P11Test : public ::testing::Test {
 public:
  void SetUp() override {
    dev().reset();
    hexra::test::reset_glue();
    isInitialised = 0;
    gPkcs11_slot_ctx.slot_id = 0;
    // Forgets the sessions, the login and the held outputs earlier tests
    // left (all of the bound device's: the same serial in every test).
    std::wcsncpy(serial_number, hexra::test::kBoundSerial, 12);
    hexra::p11::forget_all_sessions();
    hexra::test::reset_glue();
    log_lines().clear();
  }

  static constexpr CK_SESSION_HANDLE kOwnSessions = 0x40;

  static ScriptedDevice &dev() { return ScriptedDevice::instance(); }
  static const std::vector<Request> &sent() { return dev().requests(); }

  static void initialise() {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(sent().empty());
    for (CK_SESSION_HANDLE h = 1; h <= kOwnSessions; ++h) hexra::p11::remember_session(h, true);
    hexra::p11::set_login(hexra::p11::Login::user);
  }

  // Queues a reply of `length` bytes holding `fields` (everything else zero).
  static void reply(std::size_t length, const Fields &fields) {
    Bytes r(length, 0);
    r[0] = static_cast<std::uint8_t>(length);
    r[1] = static_cast<std::uint8_t>(length >> 8);
    r[2] = 0xEF;
    for (const Field &f : fields) {
      std::copy(f.bytes.begin(), f.bytes.end(), r.begin() + static_cast<std::ptrdiff_t>(f.offset));
    }
    dev().reply_raw(std::move(r));
  }

  // Request i: its header, reply length, CRC, one-shot exchange, the tag word
  // and exactly `fields` in the argument area, zero elsewhere.
  static void expect_request(std::size_t i, const Shape &s, const Fields &fields) {
    ASSERT_LT(i, sent().size());
    const Request &r = sent()[i];
    SCOPED_TRACE(::testing::Message() << "request " << i);
    ASSERT_EQ(r.frame.size(), s.total);
    EXPECT_EQ(r.frame[2], 0xEF);
    EXPECT_EQ(r.feature, s.feature);
    EXPECT_EQ(r.sub, s.sub);
    EXPECT_EQ(r.frame[5], 0);
    EXPECT_EQ(r.expected, s.reply);
    EXPECT_TRUE(r.crc_ok);
    EXPECT_TRUE(r.one_shot);
    Bytes want(s.total - 2 - 6, 0);
    const std::string tag = HEXRA_P11_TAG;
    std::copy(tag.begin(), tag.end(), want.begin());
    for (const Field &f : fields) {
      ASSERT_LE(f.offset + f.bytes.size(), s.total - 2) << "field at " << f.offset;
      std::copy(f.bytes.begin(), f.bytes.end(),
                want.begin() + static_cast<std::ptrdiff_t>(f.offset - 6));
    }
    const Bytes got(r.frame.begin() + 6, r.frame.end() - 2);
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (got[k] != want[k]) {
        ADD_FAILURE() << "request byte " << (k + 6) << " is " << int(got[k]) << ", expected "
                      << int(want[k]);
        return;
      }
    }
  }
};

}  // namespace hexra::p11_test
