// Raw PKCS#11 frames for the simulator's engine tests: the request builder
// (the build's tag at [6], the arguments from [262]), the engine's calls as
// one request each, and a simulator with two devices.
#pragma once

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine_raw_frames.h"
#include "hexra/link.h"
#include "hexra_p11_tag.h"
#include "sim_fixture.h"

namespace hexra::p11_sim_test {

using namespace hexra::sim_test;

// Sends PKCS#11 requests as raw frames and reads return values straight from the reply bytes. Each
// Token method lays out its fields, p11 puts the tag in front, exchange sends the frame, and the
// method picks its results from the reply at fixed offsets. Token holds no state, so its calls act
// on whichever device the command interface is open on, and the caller carries the session
// handles. P11Devices owns the simulator and that interface, and ready_user_session runs the
// set-up calls in the order a login needs.
constexpr int kWrongRequestTag = 0xEC;
constexpr std::uint32_t kNoRoom = 255;

inline const std::string kSoPin = "so-secret";
inline const std::string kUserPin = "user-1234";

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Zero-pads the word to 256 bytes, which is why the arguments start at 6 + 256 = 262. The word
// must not be longer than 256 bytes.
inline Bytes tag_word(const std::string &word) {
  Bytes tag(256, 0);
  std::memcpy(tag.data(), word.data(), word.size());
  return tag;
}

// Little-endian read, so the bytes 01 02 00 00 give 0x0201 = 513. The caller must pass an offset
// with four bytes left in the reply.
inline std::uint32_t rd32(const Bytes &reply, std::size_t at) {
  return static_cast<std::uint32_t>(reply[at]) | static_cast<std::uint32_t>(reply[at + 1]) << 8 |
         static_cast<std::uint32_t>(reply[at + 2]) << 16 |
         static_cast<std::uint32_t>(reply[at + 3]) << 24;
}

// A PKCS#11 request: the build's tag, then the fields.
inline Frame p11(std::uint8_t feature, std::uint8_t sub, std::uint32_t total,
                 std::vector<Field> fields, std::uint16_t reply) {
  // The tag goes in as a field like the others, so callers give only their arguments, at absolute
  // frame offsets. Their totals count two bytes after the last field: in init_token the label ends
  // at 398 + 32 = 430 and the total is 432.
  fields.insert(fields.begin(), Field{6, tag_word(HEXRA_P11_TAG)});
  return {feature, sub, total, std::move(fields), reply};
}

// The whole reply of a request the device must answer with frame status 0.
inline Bytes exchange(const Frame &frame) {
  Answer a = send(frame);
  EXPECT_EQ(a.status, 0) << "feature " << int(frame.feature) << " sub " << int(frame.sub);
  // EXPECT_EQ does not stop the test, so the callers still read their offsets. The filler keeps
  // those reads in bounds and makes a return value 0xEEEEEEEE, which cannot pass for CKR_OK.
  if (a.status != 0) a.reply.assign(frame.reply, 0xEE);
  return a.reply;
}

// Attribute records: type, length, value.
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
// The value is written as 64 bits, whatever the width of CK_ULONG on the host.
inline Attr ulong_attr(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return {type, u64(v)}; }
inline Attr bool_attr(CK_ATTRIBUTE_TYPE type, bool v) {
  return {type, {static_cast<std::uint8_t>(v)}};
}

// Records follow each other without padding or alignment: a bool attribute takes 4 + 4 + 1 = 9
// bytes, a ulong attribute 4 + 4 + 8 = 16. The record count is not part of the output, so create
// and find send it in a field of its own.
inline Bytes records(const std::vector<Attr> &attrs) {
  Bytes out;
  for (const Attr &a : attrs) {
    out = concat(out, u32(static_cast<std::uint32_t>(a.type)));
    out = concat(out, u32(static_cast<std::uint32_t>(a.value.size())));
    out = concat(out, a.value);
  }
  return out;
}

inline const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// The calls of the engine, one request each; rv values from their replies.
struct Token {
  CK_RV init_token(const std::string &so_pin, const std::string &label) {
    // PKCS#11 labels are 32 bytes, padded with blanks and without a terminating null: "alpha" is
    // followed by 27 spaces. A longer label would overrun the field.
    Bytes label_field(32, ' ');
    std::memcpy(label_field.data(), label.data(), label.size());
    // The PIN has 128 bytes, from 266 up to its length at 394. The length field tells where the
    // PIN ends.
    return rd32(exchange(p11(0x0A, 7, 432,
                             {{262, u32(0)},
                              {266, text(so_pin)},
                              {394, u32(static_cast<std::uint32_t>(so_pin.size()))},
                              {398, label_field}},
                             268)),
                262);
  }
  // Returns the reply unread, so the caller has to check the return value in it.
  Bytes token_info() { return exchange(p11(0x0A, 2, 268, {{262, u32(0)}}, 432)); }
  // {handle, rv}
  std::pair<std::uint32_t, CK_RV> open_session() {
    // PKCS#11 requires CKF_SERIAL_SESSION in every open call, and a read/write session is what
    // init_pin needs later. The flags are the one 64-bit argument here: 262 + 8 + 2 gives the
    // total of 272.
    Bytes r = exchange(p11(0x0B, 0, 272, {{262, u64(CKF_SERIAL_SESSION | CKF_RW_SESSION)}}, 272));
    return {rd32(r, 262), rd32(r, 266)};
  }
  CK_RV close_session(std::uint32_t s) {
    return rd32(exchange(p11(0x0B, 1, 268, {{262, u32(s)}}, 268)), 262);
  }
  CK_RV login(std::uint32_t s, CK_USER_TYPE user, const std::string &pin) {
    return rd32(exchange(p11(0x0B, 6, 404,
                             {{262, u32(s)},
                              {266, u32(static_cast<std::uint32_t>(user))},
                              {270, text(pin)},
                              {398, u32(static_cast<std::uint32_t>(pin.size()))}},
                             268)),
                262);
  }
  CK_RV logout(std::uint32_t s) {
    return rd32(exchange(p11(0x0B, 7, 268, {{262, u32(s)}}, 268)), 262);
  }
  CK_RV init_pin(std::uint32_t s, const std::string &pin) {
    return rd32(
        exchange(p11(
            0x0A, 8, 400,
            {{262, u32(s)}, {266, text(pin)}, {394, u32(static_cast<std::uint32_t>(pin.size()))}},
            268)),
        262);
  }
  std::pair<std::uint32_t, CK_RV> create(std::uint32_t s, const std::vector<Attr> &attrs) {
    // The request carries both the number of attributes and the byte length of all records. The
    // record area runs from 274 to 1774, so the records together must stay within 1500 bytes.
    Bytes recs = records(attrs);
    Bytes r = exchange(p11(0x0D, 0, 1776,
                           {{262, u32(s)},
                            {266, u32(static_cast<std::uint32_t>(attrs.size()))},
                            {270, u32(static_cast<std::uint32_t>(recs.size()))},
                            {274, recs}},
                           272));
    return {rd32(r, 262), rd32(r, 266)};
  }
  // Handles found for the template (one search, one call of up to 14).
  std::vector<std::uint32_t> find(std::uint32_t s, const std::vector<Attr> &attrs) {
    Bytes recs = records(attrs);
    // A search takes three requests on the same session: start with the template, fetch, finish.
    // PKCS#11 allows one active search per session, so without the last request the next find on
    // it would be refused.
    EXPECT_EQ(rd32(exchange(p11(0x0D, 6, 1776,
                                {{262, u32(s)},
                                 {266, u32(static_cast<std::uint32_t>(attrs.size()))},
                                 {270, u32(static_cast<std::uint32_t>(recs.size()))},
                                 {274, recs}},
                                268)),
                   262),
              CKR_OK);
    Bytes r = exchange(p11(0x0D, 7, 272, {{262, u32(s)}, {266, u32(14)}}, 328));
    EXPECT_EQ(rd32(r, 322), CKR_OK);
    std::vector<std::uint32_t> found;
    // The count comes from the device, so the second bound keeps the reads inside the 14 handle
    // slots, 266 to 322, where the return value begins. It also ends the loop when exchange
    // returned filler.
    for (std::uint32_t i = 0; i < rd32(r, 262) && i < 14; ++i) {
      found.push_back(rd32(r, 266 + 4 * i));
    }
    EXPECT_EQ(rd32(exchange(p11(0x0D, 8, 268, {{262, u32(s)}}, 268)), 262), CKR_OK);
    return found;
  }
  // One attribute's value, with room for `room` bytes.
  std::pair<Bytes, CK_RV> attribute(std::uint32_t s, std::uint32_t object, CK_ATTRIBUTE_TYPE type,
                                    std::uint32_t room) {
    // The template is a single record of type and room, without a value, hence the count 1 and the
    // record length 8.
    Bytes r = exchange(p11(0x0D, 4, 1780,
                           {{262, u32(s)},
                            {266, u32(object)},
                            {270, u32(1)},
                            {274, u32(8)},
                            {278, concat(u32(static_cast<std::uint32_t>(type)), u32(room))}},
                           1776));
    CK_RV rv = rd32(r, 1770);
    // On an error the value is returned empty and the record is not looked at, so tests can ask
    // for too little room and check only the return value.
    if (rv != CKR_OK) return {{}, rv};
    EXPECT_EQ(rd32(r, 262), 1u);
    EXPECT_EQ(rd32(r, 270), type);
    // The reply has its record at 270: type, length, then the value from 278. The length read at
    // 274 is the actual one, which may be less than the room offered.
    return {slice(r, 278, rd32(r, 274)), rv};
  }
  // Keyed or digest init: mechanism without parameter.
  CK_RV init(std::uint8_t feature, std::uint32_t s, CK_MECHANISM_TYPE mech, std::uint32_t key,
             const Bytes &param = {}) {
    std::uint32_t plen = static_cast<std::uint32_t>(param.size());
    // This feature's request has no key field, so the parameter sits four bytes lower and the
    // total is 1780 instead of 1784. The key argument is ignored here.
    if (feature == 0x12) {
      return rd32(exchange(p11(feature, 0, 1780,
                               {{262, u32(s)},
                                {266, u32(static_cast<std::uint32_t>(mech))},
                                {270, u32(plen)},
                                {274, u32(plen)},
                                {278, param}},
                               268)),
                  262);
    }
    // The parameter length is sent twice, before and after the key; both must match the bytes that
    // follow at 282.
    return rd32(exchange(p11(feature, 0, 1784,
                             {{262, u32(s)},
                              {266, u32(static_cast<std::uint32_t>(mech))},
                              {270, u32(plen)},
                              {274, u32(key)},
                              {278, u32(plen)},
                              {282, param}},
                             268)),
                262);
  }
  // A single-part call with output: {output, rv}.
  std::pair<Bytes, CK_RV> single(std::uint8_t feature, std::uint32_t s, const Bytes &data) {
    std::uint32_t n = static_cast<std::uint32_t>(data.size());
    Bytes r = exchange(
        p11(feature, 1, 1776, {{262, u32(s)}, {266, u32(n)}, {270, u32(n)}, {274, data}}, 1772));
    // The output area is 1500 bytes, from 266 to the return value at 1766. The cap keeps the slice
    // inside it even if the length is exchange's filler, 0xEEEEEEEE.
    return {slice(r, 266, std::min<std::uint32_t>(rd32(r, 262), 1500)), rd32(r, 1766)};
  }
  CK_RV verify(std::uint32_t s, const Bytes &data, const Bytes &sig) {
    std::uint32_t d = static_cast<std::uint32_t>(data.size());
    std::uint32_t g = static_cast<std::uint32_t>(sig.size());
    // Data and signature share one area, so each length is sent as well as the sum: 32 bytes of
    // data and a 64-byte signature give 32, 64 and 96, with the signature starting 32 bytes into
    // the area.
    return rd32(exchange(p11(0x0F, 1, 1780,
                             {{262, u32(s)},
                              {266, u32(d)},
                              {270, u32(g)},
                              {274, u32(d + g)},
                              {278, concat(data, sig)}},
                             268)),
                262);
  }
};

// A simulator with two devices; the command interface is open on one of them.
class P11Devices : public ::testing::Test {
 protected:
  P11Devices()
      : a_(hexra::test::unique_serial("PA")),
        b_(hexra::test::unique_serial("PB")),
        sim_({"--serial", a_, "--serial", b_}) {
    // ASSERT_EQ returns from the function it is in and cannot be used in a constructor, so the
    // check lives in use().
    use(a_);
  }
  // The body runs before the members are destroyed, so the interface is closed while the simulator
  // still exists.
  ~P11Devices() override { vorn_cmd_iface_deinit(); }

  // Closes the current interface first, so a test can switch between the two devices at any point.
  void use(const std::string &serial) {
    vorn_cmd_iface_deinit();
    std::wstring w(serial.begin(), serial.end());
    ASSERT_EQ(vorn_cmd_iface_init(w.c_str()), 0);
  }
  // Reopens on device A even if the test had switched to B before.
  void restart() {
    vorn_cmd_iface_deinit();
    sim_.restart();
    use(a_);
  }

  // Device A's token initialised with both PINs; returns a session logged in
  // as the user.
  std::uint32_t ready_user_session() {
    // The order follows PKCS#11: a token cannot be initialised while a session is open, only the
    // security officer may set the user PIN, and the officer must log out before the user can log
    // in.
    EXPECT_EQ(t_.init_token(kSoPin, "alpha"), CKR_OK);
    auto [s, rv] = t_.open_session();
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(t_.login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(t_.init_pin(s, kUserPin), CKR_OK);
    EXPECT_EQ(t_.logout(s), CKR_OK);
    EXPECT_EQ(t_.login(s, CKU_USER, kUserPin), CKR_OK);
    return s;
  }

  // Both serials must stay declared above sim_, because members are initialised in this order and
  // the simulator's arguments use them.
  std::string a_;
  std::string b_;
  hexra::test::Simulator sim_;
  Token t_;
};

}  // namespace hexra::p11_sim_test
