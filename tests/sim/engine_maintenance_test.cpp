// The simulator's maintenance engine (feature 0: versions, identifier,
// random words, OTP, zeroization), DRBG engine (feature 6) and device
// information (feature 0x16) in raw frames through libhexra.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_device.h"
#include "engine_raw_frames.h"
#include "hexra/link.h"

namespace {

using namespace hexra::sim_test;

// These are the key type codes placed in byte 6 of the key frames. A slot number means nothing
// without its type: static slot 4 and ephemeral slot 5 are checked with different types.
constexpr std::uint8_t kSymmetric = 1, kEphemeral = 5, kStatic = 6;

// Integers travel low byte first, so address 4095 (0x0FFF) becomes FF 0F.
Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Reads two digits per byte. An odd last digit is dropped, and a pair that does not start with a
// hex digit makes std::stoul throw, which fails the test.
Bytes unhex(const std::string &text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The caller must make sure that at + 4 bytes exist, as nothing is checked here. The top byte is
// widened to unsigned before its shift, so a value of 0x80 or more does not land in the sign bit
// of an int.
std::uint32_t le32(const Bytes &b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Frame totals count 6 header bytes, the fields and 2 CRC bytes: here 6 + 1 + 2 = 9. The reply is
// 40 bytes because a 32-byte value sits between header and CRC.
Frame uid(std::uint8_t selector) { return {0, 1, 9, {{6, {selector}}}, 40}; }
// The reply has room for 64 words whatever number is asked for: 6 + 64 * 4 + 2 = 264. Words that
// were not requested come back as zeros.
Frame random_words(std::uint8_t words) { return {0, 2, 9, {{6, {words}}}, 264}; }
// The length comes first (4 bytes at 6) and the address second (2 bytes at 10). The reply is sized
// for the longest read, 6 + 256 + 2 = 264, even when fewer bytes are wanted.
Frame read_otp(std::uint16_t address, std::uint32_t length) {
  return {0, 3, 14, {{6, u32(length)}, {10, u16(address)}}, 264};
}
// The data field is always 256 bytes wide (12 to 267), so the total stays 270 for short data too.
// Bytes after the given data keep the 0xA5 fill of send(), and the length at 6 tells the device
// how many count. Data longer than 256 bytes would run into the CRC.
Frame program_otp(std::uint16_t address, const Bytes &data) {
  return {0,
          4,
          270,
          {{6, u32(static_cast<std::uint32_t>(data.size()))}, {10, u16(address)}, {12, data}}};
}
Frame lock_state(std::uint16_t address) { return {0, 5, 10, {{6, u16(address)}}, 9}; }
// Address and length are in the opposite order to read_otp and program_otp. Kind 1 stops
// programming and kind 2 stops reading; the tests below see a byte under both reported as state 3.
Frame lock_otp(std::uint16_t address, std::uint32_t length, std::uint8_t kind) {
  return {0, 6, 15, {{6, u16(address)}, {8, u32(length)}, {12, {kind}}}};
}
// The bit count starts at the odd offset 7, right after the slot byte, and the key area is 256
// bytes, enough for 2048 bits: 11 + 256 + 2 = 269.
Frame key_to_otp(std::uint8_t slot, std::uint32_t bits, const Bytes &key) {
  return {0, 7, 269, {{6, {slot}}, {7, u32(bits)}, {11, key}}};
}
// Selector 1 clears the symmetric keys, 2 the EC keys and 3 the DRBG. Selector 0 clears symmetric
// and EC keys and the OTP key slots, but leaves the DRBG running.
Frame zeroize(std::uint8_t selector) { return {0, 8, 9, {{6, {selector}}}}; }

// The nonce has 48 bytes of room (13 to 60) and the personalisation 64 (62 to 125). send() copies
// the fields in list order, so the last byte of a 49-byte nonce is overwritten by the
// personalisation length at 61, and the 65th personalisation byte falls where the CRC goes. The
// length bytes still carry the oversized values, which is what the refusal tests rely on.
Frame instantiate(std::uint8_t mechanism, std::uint32_t strength, std::uint8_t option,
                  const Bytes &nonce, const Bytes &personal) {
  return {6,
          0,
          128,
          {{6, {mechanism}},
           {7, u32(strength)},
           {11, {option}},
           {12, {static_cast<std::uint8_t>(nonce.size())}},
           {13, nonce},
           {61, {static_cast<std::uint8_t>(personal.size())}},
           {62, personal}}};
}
// The additional input has 48 bytes of room, 8 to 55, which gives the fixed total 6 + 1 + 1 + 48 +
// 2 = 58.
Frame reseed(std::uint8_t option, const Bytes &adin) {
  return {6, 1, 58, {{6, {option}}, {7, {static_cast<std::uint8_t>(adin.size())}}, {8, adin}}};
}
// No field sets byte 11, so it keeps the 0xA5 fill. The reply is the bit count at 6 and up to 1024
// bits from 10: 6 + 4 + 128 + 2 = 140.
Frame generate(std::uint32_t bits, std::uint8_t option = 0, const Bytes &adin = {}) {
  return {
      6,
      2,
      64,
      {{6, u32(bits)}, {10, {option}}, {12, {static_cast<std::uint8_t>(adin.size())}}, {13, adin}},
      140};
}
Frame uninstantiate() { return {6, 3, 8, {}}; }

// The OTP bytes at an address, or the refusal's status.
struct OtpRead {
  int status;
  Bytes bytes;
};
OtpRead otp(std::uint16_t address, std::uint32_t length) {
  Answer a = send(read_otp(address, length));
  // send() leaves the reply empty on any status but 0, so slicing it then would read outside the
  // vector.
  return {a.status, a.status == 0 ? slice(a.reply, 6, length) : Bytes{}};
}

// Whether the symmetric slot holds a key: an export reaches the KEK only then.
int symmetric_state(std::uint8_t slot) {
  // Wraps the key under the one in slot 15, so a test has to store a key there first. Only the
  // status is used: 0 for a held key, kEmptySlot for a cleared one. Bytes 18 to 34 are left at the
  // 0xA5 fill.
  return send({1,
               2,
               37,
               {{6, {kSymmetric}},
                {7, {slot}},
                {8, u32(128)},
                {12, {15}},
                {13, u32(128)},
                {17, {1}}},
               80})
      .status;
}
int ec_state(std::uint8_t type, std::uint8_t slot) {
  // Asks for the key in the slot and keeps only the status, 0 when there is one and kEmptySlot
  // when it is gone.
  return send({7, 3, 10, {{6, {type}}, {7, {slot}}}, 157}).status;
}

// ---- versions, identity, information ---------------------------------------------------------

TEST(EngineMaintenance, VersionsIdentifierAndDeviceInformation) {
  EngineDevice dev;
  Answer version = send({0, 0, 8, {}, 16});
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(le32(version.reply, 6), 0x0103u);     // firmware 1.3
  EXPECT_EQ(le32(version.reply, 10), 0x000400u);  // TOLK 0.4.0

  Answer id = send(uid(0));
  ASSERT_EQ(id.status, 0);
  Bytes identifier = slice(id.reply, 6, 32);
  EXPECT_NE(identifier, Bytes(32, 0));
  // Selector 1 must return the SHA-256 of the public key that the device record holds as hex. The
  // hash covers all 65 bytes, so the size is checked before hashing.
  Bytes dik = unhex(dev.info("dik_pub"));
  ASSERT_EQ(dik.size(), 65u);
  Bytes dik_hash(32);
  SHA256(dik.data(), dik.size(), dik_hash.data());
  Answer dik_id = send(uid(1));
  ASSERT_EQ(dik_id.status, 0);
  EXPECT_EQ(hex(slice(dik_id.reply, 6, 32)), hex(dik_hash));
  EXPECT_EQ(send(uid(2)).status, kUnknownId);

  // The 56-byte reply is read piece by piece: a 4-byte constant at 6, a 32-byte model name at 10,
  // the firmware version at 42, a second version at 44, a 2-byte value at 48 and 4 identifier
  // bytes at 50.
  Answer info = send({0x16, 0, 8, {}, 56});
  ASSERT_EQ(info.status, 0);
  EXPECT_EQ(le32(info.reply, 6), 0x48534D01u);
  std::string model(info.reply.begin() + 10, info.reply.begin() + 42);
  // The model field is padded with zero bytes, so the comparison stops at the first one.
  EXPECT_EQ(model.substr(0, model.find('\0')), "Hexra HSM (simulated)");
  auto firmware = static_cast<std::uint32_t>(info.reply[42] | info.reply[43] << 8);
  EXPECT_EQ(firmware, 0x0103u);
  // The high byte is the major and the low byte the minor version, so 0x0103 is passed as 1 and 3.
  // The simulated version has to stay one that libhexra accepts.
  EXPECT_EQ(vorn_check_device_compat(firmware >> 8, firmware & 0xFF), 0);
  EXPECT_EQ(le32(info.reply, 44), 0x000400u);
  EXPECT_EQ(info.reply[48] | info.reply[49] << 8, 0x0100);
  EXPECT_EQ(hex(slice(info.reply, 50, 4)), hex(slice(identifier, 0, 4)));

  // The identifier belongs to the device's stored state, so a new simulator process must report
  // the same one.
  dev.restart();
  id = send(uid(0));
  ASSERT_EQ(id.status, 0);
  EXPECT_EQ(hex(slice(id.reply, 6, 32)), hex(identifier));
}

TEST(EngineMaintenance, RandomWords) {
  EngineDevice dev;
  Answer a = send(random_words(64));
  Answer b = send(random_words(64));
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_NE(slice(a.reply, 6, 256), slice(b.reply, 6, 256));
  // Two words fill bytes 6 to 13. Everything from 14 up to the CRC, 248 bytes, must be zero and
  // not left over from the request.
  Answer few = send(random_words(2));
  ASSERT_EQ(few.status, 0);
  EXPECT_EQ(slice(few.reply, 14, 248), Bytes(248, 0));
  // Asking for zero words is accepted, while 65 is one more than the reply can hold.
  EXPECT_EQ(send(random_words(0)).status, 0);
  EXPECT_EQ(send(random_words(65)).status, kBadLength);
}

// ---- OTP -------------------------------------------------------------------------------------

TEST(EngineOtp, ProgrammingClearsBitsAndLocksHold) {
  EngineDevice dev;
  // Blank OTP reads as all ones. The second read covers the last 16 of the 4096 bytes.
  EXPECT_EQ(hex(otp(0, 256).bytes), hex(Bytes(256, 0xFF)));
  EXPECT_EQ(hex(otp(4096 - 16, 16).bytes), hex(Bytes(16, 0xFF)));

  ASSERT_EQ(send(program_otp(100, {0xF0, 0x0F, 0xAA})).status, 0);
  // Reading one byte more on each side shows that the neighbours at 99 and 103 were left blank.
  EXPECT_EQ(hex(otp(99, 5).bytes), "fff00faaff");
  // Clearing further bits is fine; setting a cleared one is refused and changes nothing.
  EXPECT_EQ(send(program_otp(100, {0x30, 0x0F})).status, 0);
  // The first two bytes match what is stored, but 0xFF over 0xAA would set cleared bits, so the
  // whole request is refused. The next read shows 0x30 from the earlier request, which only
  // cleared bits of 0xF0.
  EXPECT_EQ(send(program_otp(100, {0x30, 0x0F, 0xFF})).status, kOtpProgrammed);
  EXPECT_EQ(hex(otp(100, 3).bytes), "300faa");

  // The two ranges overlap on purpose: 200 to 209 cannot be programmed, 205 to 214 cannot be read,
  // and 205 to 209 have both locks.
  ASSERT_EQ(send(lock_otp(200, 10, 1)).status, 0);
  ASSERT_EQ(send(lock_otp(205, 10, 2)).status, 0);
  struct Case {
    std::uint16_t address;
    int state;
  };
  for (const Case &c : {Case{199, 0}, Case{200, 1}, Case{205, 3}, Case{210, 2}, Case{215, 0}}) {
    Answer a = send(lock_state(c.address));
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.reply[6], c.state) << c.address;
  }
  // Programming 195 to 199 ends just before the lock. Starting one address later touches 200, and
  // a single locked byte refuses the whole request.
  EXPECT_EQ(send(program_otp(195, Bytes(5, 0))).status, 0);
  EXPECT_EQ(send(program_otp(196, Bytes(5, 0))).status, kOtpLocked);
  EXPECT_EQ(otp(200, 5).status, 0);
  // Bytes 200 to 204 can still be read, since their lock is only against programming. A sixth byte
  // reaches 205, where the read lock begins.
  EXPECT_EQ(otp(200, 6).status, kOtpLocked);
  EXPECT_EQ(otp(214, 1).status, kOtpLocked);

  struct Bad {
    const char *what;
    Frame frame;
    int status;
  };
  // The range cases overshoot the 4096-byte area by one, for example 4090 + 7 = 4097 and 4000 + 97
  // = 4097. The 257-byte program is written out by hand with only its length, because the data
  // field ends at 256 bytes.
  const Bad refusals[] = {
      {"read of 257 bytes", read_otp(0, 257), kBadLength},
      {"read past the end", read_otp(4090, 7), kBadLength},
      {"program past the end", program_otp(4095, {0, 0}), kBadLength},
      {"program of 257 bytes", {0, 4, 270, {{6, u32(257)}}}, kBadLength},
      {"lock kind 0", lock_otp(0, 1, 0), kUnknownId},
      {"lock kind 4", lock_otp(0, 1, 4), kUnknownId},
      {"lock past the end", lock_otp(4000, 97, 1), kBadLength},
      {"lock state past the end", lock_state(4096), kBadLength},
  };
  for (const Bad &r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(send(r.frame).status, r.status);
  }

  // Both contents and locks must outlive the process. Writing 0 only clears bits, so the refusal
  // at 205 can come from nothing but the lock.
  dev.restart();
  EXPECT_EQ(hex(otp(100, 3).bytes), "300faa");
  EXPECT_EQ(send(program_otp(205, {0})).status, kOtpLocked);
  EXPECT_EQ(otp(210, 1).status, kOtpLocked);
}

// ---- OTP keys and zeroization ------------------------------------------------------------

TEST(EngineZeroize, EachSelectorClearsItsKeys) {
  EngineDevice dev;
  Bytes scalar(32, 0);
  scalar.back() = 7;
  // Fills every kind of key before each selector, so a case does not depend on what the one before
  // it cleared. The DRBG may still be running from that case, so instantiating over a live one has
  // to succeed. An ASSERT in here leaves only the lambda, not the test.
  auto fill = [&] {
    dev.put_key(kSymmetric, 15, Bytes(16, 1));  // the KEK of symmetric_state
    dev.put_key(kSymmetric, 3, Bytes(16, 2));
    ASSERT_EQ(send({1, 0, 86, {{6, {kStatic}}, {7, {4}}, {8, u32(256)}, {12, scalar}}}).status, 0);
    ASSERT_EQ(send({7, 2, 9, {{6, {5}}}}).status, 0);
    ASSERT_EQ(send(instantiate(2, 256, 0, {}, {})).status, 0);
  };
  struct Case {
    std::uint8_t selector;
    bool symmetric_gone, ec_gone, drbg_gone;
  };
  // The three flags are the expected result for each selector. Checking the keys that must survive
  // matters as much as checking the cleared ones: selector 0 has to leave the DRBG usable.
  for (const Case &c : {Case{1, true, false, false}, Case{2, false, true, false},
                        Case{3, false, false, true}, Case{0, true, true, false}}) {
    SCOPED_TRACE(c.selector);
    fill();
    ASSERT_EQ(send(zeroize(c.selector)).status, 0);
    EXPECT_EQ(symmetric_state(3), c.symmetric_gone ? kEmptySlot : 0);
    EXPECT_EQ(ec_state(kStatic, 4), c.ec_gone ? kEmptySlot : 0);
    EXPECT_EQ(ec_state(kEphemeral, 5), c.ec_gone ? kEmptySlot : 0);
    EXPECT_EQ(send(generate(8)).status, c.drbg_gone ? kNotInstantiated : 0);
  }
  EXPECT_EQ(send(zeroize(4)).status, kUnknownId);
}

TEST(EngineZeroize, OtpKeySlotsAreWrittenOnceUntilZeroized) {
  EngineDevice dev;
  // Slots run from 0 to 7, and 2048 bits is the longest key. A length that is no multiple of 8 is
  // fine too: 12 bits arrive in 2 bytes.
  EXPECT_EQ(send(key_to_otp(0, 2048, Bytes(256, 9))).status, 0);
  EXPECT_EQ(send(key_to_otp(7, 12, {1, 2})).status, 0);
  // A used slot refuses any second key, even a shorter one made of the same bytes.
  EXPECT_EQ(send(key_to_otp(0, 128, Bytes(16, 9))).status, kOtpProgrammed);
  EXPECT_EQ(send(key_to_otp(8, 128, Bytes(16, 9))).status, kUnknownId);
  EXPECT_EQ(send(key_to_otp(1, 0, {})).status, kBadLength);
  EXPECT_EQ(send(key_to_otp(1, 2049, Bytes(256, 9))).status, kBadLength);
  // The keys are not in the OTP area.
  EXPECT_EQ(hex(otp(0, 256).bytes), hex(Bytes(256, 0xFF)));
  dev.restart();
  EXPECT_EQ(send(key_to_otp(7, 128, Bytes(16, 9))).status, kOtpProgrammed);
  // Clearing the symmetric keys does not free an OTP key slot; only selector 0 does, after which
  // the same request succeeds.
  ASSERT_EQ(send(zeroize(1)).status, 0);
  EXPECT_EQ(send(key_to_otp(7, 128, Bytes(16, 9))).status, kOtpProgrammed);
  ASSERT_EQ(send(zeroize(0)).status, 0);
  EXPECT_EQ(send(key_to_otp(7, 128, Bytes(16, 9))).status, 0);
}

// ---- DRBG ------------------------------------------------------------------------------------

TEST(EngineDrbg, LifecycleOfEveryMechanism) {
  EngineDevice dev;
  EXPECT_EQ(send(generate(128)).status, kNotInstantiated);
  EXPECT_EQ(send(reseed(0, {})).status, kNotInstantiated);
  for (std::uint8_t mechanism : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    for (std::uint8_t option : {std::uint8_t{0}, std::uint8_t{1}}) {
      SCOPED_TRACE("mechanism " + std::to_string(mechanism) + " option " + std::to_string(option));
      // Nonce and personalisation are at their longest, 48 and 64 bytes, so that each mechanism is
      // tried with full fields.
      ASSERT_EQ(
          send(instantiate(mechanism, 256, option, random_bytes(48), random_bytes(64))).status, 0);
      Answer a = send(generate(1024, option, random_bytes(48)));
      Answer b = send(generate(1024));
      ASSERT_EQ(a.status, 0);
      ASSERT_EQ(b.status, 0);
      EXPECT_EQ(le32(a.reply, 6), 1024u);
      EXPECT_NE(slice(a.reply, 10, 128), slice(b.reply, 10, 128));
      EXPECT_NE(slice(a.reply, 10, 128), Bytes(128, 0));

      // Twelve bits fill byte 10 and the upper half of byte 11. The lower half and the other 126
      // bytes of the output area must be zero.
      Answer twelve = send(generate(12));
      ASSERT_EQ(twelve.status, 0);
      EXPECT_EQ(le32(twelve.reply, 6), 12u);
      EXPECT_EQ(twelve.reply[11] & 0x0F, 0);
      EXPECT_EQ(slice(twelve.reply, 12, 126), Bytes(126, 0));

      EXPECT_EQ(send(reseed(option, random_bytes(48))).status, 0);
      // One bit over the limit is refused without harming the generator: the next request still
      // succeeds. Uninstantiating at the end makes the following round start from nothing.
      EXPECT_EQ(send(generate(1025)).status, kBadLength);
      EXPECT_EQ(send(generate(64)).status, 0);
      EXPECT_EQ(send(uninstantiate()).status, 0);
      EXPECT_EQ(send(generate(64)).status, kNotInstantiated);
    }
  }
  struct Case {
    const char *what;
    Frame frame;
    int status;
  };
  const Case cases[] = {
      {"mechanism 3", instantiate(3, 256, 0, {}, {}), kUnknownId},
      {"strength 512", instantiate(0, 512, 0, {}, {}), kBadValue},
      {"nonce of 49 bytes", instantiate(0, 256, 0, Bytes(49, 1), {}), kBadLength},
      {"personalisation of 65 bytes", instantiate(0, 256, 0, {}, Bytes(65, 1)), kBadLength},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.frame).status, c.status);
  }
  // The DRBG lives in memory only.
  ASSERT_EQ(send(instantiate(1, 128, 0, {}, {})).status, 0);
  dev.restart();
  EXPECT_EQ(send(generate(64)).status, kNotInstantiated);
  Frame long_adin = reseed(0, {});
  // Fields are copied in order, so this second write to offset 7 replaces the length 0 with 49,
  // one above the 48 bytes of room. No input bytes are needed to provoke the refusal.
  long_adin.fields.push_back({7, {49}});
  // The restart dropped the generator, so a new one is needed for the refusal to be about the
  // length and not about a missing instance.
  ASSERT_EQ(send(instantiate(1, 128, 0, {}, {})).status, 0);
  EXPECT_EQ(send(long_adin).status, kBadLength);
}

}  // namespace
