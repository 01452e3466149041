// Slot, token and mechanism queries (feature 0x0A), token and PIN
// administration and sessions and login (0x0A, 0x0B).
#include <ctime>
#include <functional>
#include <string>

#include "p11_fixture.h"

namespace hexra::p11_test {
namespace {

using SlotTest = P11Test;
using SessionTest = P11Test;

// Checks the C_ calls for slots, tokens, mechanisms, PINs, sessions and login against the scripted
// device. A typical test calls initialise(), queues a reply, makes the call, then compares the
// recorded request with one of these shapes and the caller's outputs with the reply. A reply has
// to be queued before the call that uses it, and request numbers count from the last
// dev().reset(). The device, current slot, remembered sessions and login are process-wide, so
// tests set them directly where a call depends on them, and SetUp() clears them in between.
constexpr Shape kSlotList{0x0A, 0, 269, 276};
constexpr Shape kSlotInfo{0x0A, 1, 268, 376};
constexpr Shape kTokenInfo{0x0A, 2, 268, 432};
// The request is 262 bytes of header and tag, a slot, a capacity and a 2-byte CRC: 262 + 4 + 4 + 2
// = 272. The reply holds 128 types of 4 bytes from 262, so the count sits at 262 + 512 = 774 and
// the CK_RV at 778.
constexpr Shape kMechList{0x0A, 5, 272, 784};
constexpr Shape kMechInfo{0x0A, 6, 272, 280};
constexpr Shape kInitToken{0x0A, 7, 432, 268};
constexpr Shape kInitPin{0x0A, 8, 400, 268};
// Two PIN blocks follow the session at 262, each 128 bytes of text and a 4-byte length: 266 + 132
// + 132 + 2 bytes of CRC = 532.
constexpr Shape kSetPin{0x0A, 9, 532, 268};
constexpr Shape kOpen{0x0B, 0, 272, 272};
constexpr Shape kClose{0x0B, 1, 268, 268};
constexpr Shape kSessionInfo{0x0B, 3, 268, 284};
// Session at 262, user type at 266, 128 PIN bytes at 270, length at 398 and CRC at 402, which
// gives 404. The user type pushes the PIN 4 bytes further than in the other PIN requests.
constexpr Shape kLogin{0x0B, 6, 404, 268};

// Cryptoki takes non-const text pointers, hence the non-const reference. The pointer is valid only
// while the string lives and is not resized, so a temporary cannot be passed.
CK_UTF8CHAR *utf8(std::string &s) { return reinterpret_cast<CK_UTF8CHAR *>(s.data()); }
// Takes the length because Cryptoki's text fields are fixed-size and carry no terminating NUL.
std::string str(const CK_UTF8CHAR *p, std::size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Leaves out initialise() on purpose. The output pointers are non-null, so the missing
// initialisation has to be what each call reports.
TEST_F(SlotTest, CallsBeforeInitialiseSendNothing) {
  CK_ULONG n = 0;
  CK_SLOT_INFO si{};
  CK_TOKEN_INFO ti{};
  CK_MECHANISM_INFO mi{};
  CK_SESSION_HANDLE h = 0;
  CK_SESSION_INFO sinfo{};
  std::string pin = "123456";
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_GetSlotList", [&] { return C_GetSlotList(CK_TRUE, nullptr, &n); }},
      {"C_GetSlotInfo", [&] { return C_GetSlotInfo(0, &si); }},
      {"C_GetTokenInfo", [&] { return C_GetTokenInfo(0, &ti); }},
      {"C_GetMechanismList", [&] { return C_GetMechanismList(0, nullptr, &n); }},
      {"C_GetMechanismInfo", [&] { return C_GetMechanismInfo(0, 0x250, &mi); }},
      {"C_InitToken", [&] { return C_InitToken(0, utf8(pin), 6, utf8(pin)); }},
      {"C_InitPIN", [&] { return C_InitPIN(1, utf8(pin), 6); }},
      {"C_SetPIN", [&] { return C_SetPIN(1, utf8(pin), 6, utf8(pin), 6); }},
      {"C_OpenSession", [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
      {"C_CloseSession", [&] { return C_CloseSession(1); }},
      {"C_GetSessionInfo", [&] { return C_GetSessionInfo(1, &sinfo); }},
      {"C_Login", [&] { return C_Login(1, CKU_USER, utf8(pin), 6); }},
      {"C_Logout", [&] { return C_Logout(1); }},
  };
  // No reply is queued, so a call that got past the check would also show up in sent().
  for (const auto &[name, call] : calls) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  EXPECT_TRUE(sent().empty());
}

TEST_F(SlotTest, SlotListSetsTheCurrentSlot) {
  initialise();
  // Length query: capacity 0 sent, only the count reported.
  reply(276, {{262, u32(9)}, {266, u32(1)}, {270, u32(0)}});
  CK_ULONG n = 77;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // Only the token-present byte at 262 is set. The capacity at 263 must be zero although n came in
  // as 77, because without a list the caller's count means nothing.
  expect_request(0, kSlotList, {{262, {1}}});
  // A length query does not select a slot, even though the reply already names slot 9.
  EXPECT_EQ(gPkcs11_slot_ctx.slot_id, 0u);

  CK_SLOT_ID slots[3] = {0xAA, 0xAA, 0xAA};
  n = 3;
  reply(276, {{262, u32(9)}, {266, u32(1)}, {270, u32(0)}});
  EXPECT_EQ(C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
  // CK_FALSE leaves byte 262 zero, so the capacity of 3 is the only field listed.
  expect_request(1, kSlotList, {{263, u32(3)}});
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(slots[0], 9u);
  // One slot was reported, so the entries after it must keep the caller's values.
  EXPECT_EQ(slots[1], 0xAAu);
  // Handing out the list is what makes slot 9 current; the slot checks in later calls compare
  // against this value.
  EXPECT_EQ(gPkcs11_slot_ctx.slot_id, 9u);

  // A list with no room.
  n = 0;
  reply(276, {{262, u32(4)}, {266, u32(1)}, {270, u32(0)}});
  EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, &n), CKR_BUFFER_TOO_SMALL);
  // The reply names slot 4, but a list that could not be delivered must not change the current
  // slot.
  EXPECT_EQ(gPkcs11_slot_ctx.slot_id, 9u);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, slots, nullptr), CKR_ARGUMENTS_BAD);
  // Three requests for four calls: the null count is refused before anything is sent, while the
  // list with no room still asks the device.
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(SlotTest, SlotIdMustBeTheCurrentSlot) {
  initialise();
  CK_SLOT_INFO si{};
  CK_TOKEN_INFO ti{};
  CK_MECHANISM_INFO mi{};
  CK_ULONG n = 0;
  CK_SESSION_HANDLE h = 0;
  std::string pin = "123456", label = "x";
  const std::vector<std::pair<const char *, std::function<CK_RV(CK_SLOT_ID)>>> calls = {
      {"C_GetSlotInfo", [&](CK_SLOT_ID s) { return C_GetSlotInfo(s, &si); }},
      {"C_GetTokenInfo", [&](CK_SLOT_ID s) { return C_GetTokenInfo(s, &ti); }},
      {"C_GetMechanismList", [&](CK_SLOT_ID s) { return C_GetMechanismList(s, nullptr, &n); }},
      {"C_GetMechanismInfo", [&](CK_SLOT_ID s) { return C_GetMechanismInfo(s, 1, &mi); }},
      {"C_InitToken", [&](CK_SLOT_ID s) { return C_InitToken(s, utf8(pin), 6, utf8(label)); }},
      {"C_OpenSession",
       [&](CK_SLOT_ID s) { return C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
  };
  for (const auto &[name, call] : calls) EXPECT_EQ(call(1), CKR_SLOT_ID_INVALID) << name;
  // Slot 0 is current before any slot list; 2^32 does not narrow into it.
  for (const auto &[name, call] : calls) {
    // The shift needs a 64-bit CK_SLOT_ID. Cut to 32 bits the value would be 0, the current slot,
    // so the comparison has to be made at full width.
    EXPECT_EQ(call(CK_SLOT_ID{1} << 32), CKR_SLOT_ID_INVALID) << name;
  }
  EXPECT_TRUE(sent().empty());
  // Shows that slot 0 itself is accepted. Firmware 1.4 is a version for which no compatibility
  // warning is printed.
  reply(376, {{368, {1, 4}}});
  EXPECT_EQ(C_GetSlotInfo(0, &si), CKR_OK);
  expect_request(0, kSlotInfo, {});
}

TEST_F(SlotTest, SlotInfoFromTheReplyAndTheFirmwareWindow) {
  initialise();
  // Set directly, without a slot list request, so that the slot field at 262 is non-zero and can
  // be told from an unset one.
  gPkcs11_slot_ctx.slot_id = 5;
  struct Case {
    std::uint8_t major, minor;
    bool warns;
  };
  for (const Case c : {Case{1, 2, true}, Case{1, 4, false}}) {
    // Each case starts from an empty request list, so its request is number 0.
    dev().reset();
    reply(376, {{266, pattern(64, 0x20)},
                {330, pattern(32, 0x60)},
                {362, u32(0x80000007)},
                {366, {3, 1}},
                {368, {c.major, c.minor}}});
    CK_SLOT_INFO si;
    // Filled with a non-zero value so that a member the call forgets to write fails the
    // comparisons below.
    std::memset(&si, 0xCC, sizeof si);
    // The warning goes to stderr, not to log_lines(). Capture has to start before the call and be
    // collected before the next case starts its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(C_GetSlotInfo(5, &si), CKR_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    expect_request(0, kSlotInfo, {{262, u32(5)}});
    EXPECT_EQ(Bytes(si.slotDescription, si.slotDescription + 64), pattern(64, 0x20));
    EXPECT_EQ(Bytes(si.manufacturerID, si.manufacturerID + 32), pattern(32, 0x60));
    EXPECT_EQ(si.flags, 0x80000007u);
    EXPECT_EQ(si.hardwareVersion.major, 3);
    EXPECT_EQ(si.hardwareVersion.minor, 1);
    EXPECT_EQ(si.firmwareVersion.major, c.major);
    EXPECT_EQ(si.firmwareVersion.minor, c.minor);
    if (c.warns) {
      EXPECT_EQ(err,
                "libhexra: warning: device firmware 1.2 is outside the compatibility window "
                "for libhexra 1.2.0\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(SlotTest, TokenInfoConversions) {
  initialise();
  // This text is 33 characters long. Its last one lands on offset 298 and is overwritten by the
  // next field, as reply() copies fields in order, so the label read back ends in 3.
  reply(432, {{266, text("label-of-the-token-------------32")},
              {298, pattern(32, 0x41)},
              {330, pattern(16, 0x61)},
              {346, pattern(16, 0x30)},
              {362, u32(0x0040040D)},
              {366, u32(0xFFFFFFFF)},
              {370, u32(2)},
              {374, u32(0xFFFFFFFF)},
              {378, u32(1)},
              {382, u32(0xFFFFFFFF)},
              {386, u32(4)},
              {390, u32(0xFFFFFFFF)},
              {394, u32(100)},
              {398, u32(200)},
              {402, u32(0xFFFFFFFF)},
              {406, {2, 3}},
              {408, {1, 4}}});
  // Taken before the call as the reference for utcTime; the reply sets no time field, and the year
  // expected is the host's in UTC.
  const std::time_t before = std::time(nullptr);
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(C_GetTokenInfo(0, &ti), CKR_OK);
  expect_request(0, kTokenInfo, {});
  EXPECT_EQ(str(ti.label, 32), "label-of-the-token-------------3");
  EXPECT_EQ(Bytes(ti.manufacturerID, ti.manufacturerID + 32), pattern(32, 0x41));
  EXPECT_EQ(Bytes(ti.model, ti.model + 16), pattern(16, 0x61));
  EXPECT_EQ(Bytes(ti.serialNumber, ti.serialNumber + 16), pattern(16, 0x30));
  EXPECT_EQ(ti.flags, 0x0040040Du);
  // The device's 32-bit 0xFFFFFFFF has to become the full-width CK_UNAVAILABLE_INFORMATION. Plain
  // widening would give 4294967295, which a 64-bit caller would take for a real limit.
  EXPECT_EQ(ti.ulMaxSessionCount, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(ti.ulSessionCount, 2u);
  EXPECT_EQ(ti.ulMaxRwSessionCount, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(ti.ulRwSessionCount, 1u);
  EXPECT_EQ(ti.ulMaxPinLen, 4294967295u);  // no special value
  EXPECT_EQ(ti.ulMinPinLen, 4u);
  EXPECT_EQ(ti.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(ti.ulFreePublicMemory, 100u);
  EXPECT_EQ(ti.ulTotalPrivateMemory, 200u);
  EXPECT_EQ(ti.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(ti.hardwareVersion.major, 2);
  EXPECT_EQ(ti.hardwareVersion.minor, 3);
  EXPECT_EQ(ti.firmwareVersion.major, 1);
  EXPECT_EQ(ti.firmwareVersion.minor, 4);
  std::tm utc{};
  gmtime_r(&before, &utc);
  char year[16];
  std::snprintf(year, sizeof year, "%04d", utc.tm_year + 1900);
  const std::string time = str(ti.utcTime, 16);
  EXPECT_EQ(time.substr(0, 4), year);
  // Cryptoki's time is YYYYMMDDhhmmss followed by two reserved '0' characters, 16 digits without a
  // terminator.
  EXPECT_EQ(time.substr(14), "00");
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
  // A token that has been written must not trigger the unwritten-flash warning.
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SlotTest, UnwrittenTokenIsShownBlank) {
  initialise();
  // All four text fields and the flags read 0xFF, as erased flash does. The minimum PIN length is
  // an ordinary number, to show that the numeric fields still come through.
  reply(432, {{266, Bytes(32, 0xFF)},
              {298, Bytes(32, 0xFF)},
              {330, Bytes(16, 0xFF)},
              {346, Bytes(16, 0xFF)},
              {362, u32(0xFFFFFFFF)},
              {386, u32(4)}});
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(str(ti.label, 32), std::string(32, ' '));
  EXPECT_EQ(str(ti.manufacturerID, 32), std::string(32, ' '));
  EXPECT_EQ(str(ti.model, 16), std::string(16, ' '));
  EXPECT_EQ(str(ti.serialNumber, 16), std::string(16, ' '));
  // The blank token's flags are masked, not zeroed: 0xFFFFFFFF without 0xFF0408 leaves 0xFF00FBF7.
  EXPECT_EQ(ti.flags, 0xFFFFFFFFu & ~0xFF0408u);
  EXPECT_EQ(ti.ulMinPinLen, 4u);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0],
            "app_warn: p11_normalise_blank_token: token info is unwritten flash: this token has "
            "never been initialised. Run C_InitToken (hsm/init_token) before use.");
  // One 0xFF short of blank: taken as is.
  Bytes label(32, 0xFF);
  label[31] = 'x';
  // 0x408 lies wholly inside the mask cleared for a blank token, so treating this one as blank
  // would turn its flags into 0.
  reply(432, {{266, label}, {362, u32(0x408)}});
  ASSERT_EQ(C_GetTokenInfo(0, &ti), CKR_OK);
  EXPECT_EQ(ti.flags, 0x408u);
  // Still the one line from the first call: the second token added no warning.
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(SlotTest, MechanismListCapacityAndCount) {
  initialise();
  const Bytes three = cat({u32(0x250), u32(0x1082), u32(0x1041)});
  // Null list: capacity 0, count only.
  reply(784, {{262, three}, {774, u32(3)}, {778, u32(0)}});
  CK_ULONG n = 50;
  EXPECT_EQ(C_GetMechanismList(0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
  // An empty field list means slot 0 and capacity 0, so the caller's 50 must not be sent when
  // there is no list.
  expect_request(0, kMechList, {});

  // A list: its capacity is sent, the types widened.
  CK_MECHANISM_TYPE list[6];
  // A 64-bit marker: an entry that is written only in its low half, or written past the count, no
  // longer matches what is expected.
  std::fill(std::begin(list), std::end(list), 0xAAAAAAAAAAAAAAAAu);
  n = 4;
  reply(784, {{262, three}, {774, u32(3)}, {778, u32(0)}});
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_OK);
  expect_request(1, kMechList, {{266, u32(4)}});
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(list[0], 0x250u);
  EXPECT_EQ(list[1], 0x1082u);
  EXPECT_EQ(list[2], 0x1041u);
  EXPECT_EQ(list[3], 0xAAAAAAAAAAAAAAAAu);

  // A zero count with a list asks for 16.
  n = 0;
  reply(784, {{774, u32(0)}, {778, u32(0)}});
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_OK);
  // The 16 is only what the device is asked for. The caller's room is still 0, which is why the
  // same call with three types in the reply fails further down.
  expect_request(2, kMechList, {{266, u32(16)}});

  // More types than the caller's list holds: the count, nothing written.
  std::fill(std::begin(list), std::end(list), 0xAAAAAAAAAAAAAAAAu);
  // Three types against room for two: the call fails, but n becomes 3 so that the caller can
  // allocate and ask again.
  n = 2;
  reply(784, {{262, three}, {774, u32(3)}, {778, u32(0)}});
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  for (CK_MECHANISM_TYPE t : list) EXPECT_EQ(t, 0xAAAAAAAAAAAAAAAAu);
  n = 0;
  reply(784, {{262, three}, {774, u32(3)}, {778, u32(0)}});
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 3u);
  // A count beyond the reply's room for 128 types.
  n = 6;
  // The type area ends at 774, so 129 types would run into the count itself. Such a reply is
  // refused before anything is copied, even though its CK_RV is 0.
  reply(784, {{774, u32(129)}, {778, u32(0)}});
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_DEVICE_ERROR);
  for (CK_MECHANISM_TYPE t : list) EXPECT_EQ(t, 0xAAAAAAAAAAAAAAAAu);
  // The device's CK_RV.
  n = 6;
  reply(784, {{774, u32(0)}, {778, u32(CKR_TOKEN_NOT_PRESENT)}});
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_GetMechanismList(0, list, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SlotTest, MechanismInfo) {
  initialise();
  reply(280, {{262, u32(16)}, {266, u32(32)}, {270, u32(0x20300)}, {274, u32(0)}});
  CK_MECHANISM_INFO mi{};
  // Unlike a slot ID, which is compared at full width, the mechanism type is cut to 32 bits and
  // sent.
  EXPECT_EQ(C_GetMechanismInfo(0, 0x1'0000'1082u, &mi), CKR_OK);
  expect_request(0, kMechInfo, {{266, u32(0x1082)}});  // low 32 bits of the type
  EXPECT_EQ(mi.ulMinKeySize, 16u);
  EXPECT_EQ(mi.ulMaxKeySize, 32u);
  EXPECT_EQ(mi.flags, 0x20300u);
  reply(280, {{274, u32(CKR_MECHANISM_INVALID)}});
  EXPECT_EQ(C_GetMechanismInfo(0, 7, &mi), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(0, 7, nullptr), CKR_ARGUMENTS_BAD);
}

// The frame buffer after a call carrying PINs: the PIN fields are zero.
void expect_pins_wiped(std::size_t from, std::size_t to) {
  const std::uint8_t *buf = ScriptedDevice::instance().buffer();
  // Offsets count from the start of the frame and `to` is exclusive. Check straight after the
  // call, since dev().reset() refills the buffer with 0xEE. A failed ASSERT leaves only this
  // helper, and the calling test carries on.
  for (std::size_t i = from; i < to; ++i) ASSERT_EQ(buf[i], 0) << "buffer byte " << i;
}

TEST_F(SessionTest, InitTokenFields) {
  initialise();
  std::string pin = "so-pin-1", label = "token";
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_InitToken(0, utf8(pin), 8, utf8(label)), CKR_OK);
  // The 5-character label is padded with 27 spaces to fill its 32 bytes, while the PIN field is
  // padded with zeros.
  expect_request(
      0, kInitToken,
      {{266, text("so-pin-1")}, {394, u32(8)}, {398, text("token" + std::string(27, ' '))}});
  expect_pins_wiped(266, 394);

  std::string label32(32, 'L'), pin129(129, '9');
  reply(268, {{262, u32(CKR_PIN_INCORRECT)}});
  // A label of exactly 32 characters fills the field, with no padding and no terminator. The
  // device's CK_RV is returned as it stands.
  EXPECT_EQ(C_InitToken(0, utf8(pin), 8, utf8(label32)), CKR_PIN_INCORRECT);
  expect_request(1, kInitToken, {{266, text("so-pin-1")}, {394, u32(8)}, {398, text(label32)}});
  struct Bad {
    const char *what;
    CK_UTF8CHAR *pin;
    CK_ULONG len;
    CK_UTF8CHAR *label;
  };
  // Each entry breaks one argument and keeps the others valid. 128 bytes is the size of the PIN
  // field, so 129 is the first length that cannot fit.
  for (const Bad &b :
       {Bad{"no pin", nullptr, 8, utf8(label)}, Bad{"no label", utf8(pin), 8, nullptr},
        Bad{"length 129", utf8(pin129), 129, utf8(label)}}) {
    EXPECT_EQ(C_InitToken(0, b.pin, b.len, b.label), CKR_ARGUMENTS_BAD) << b.what;
  }
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(SessionTest, InitPinAndSetPinFields) {
  initialise();
  std::string pin = "user-pin\0tail", old_pin = "old-one", new_pin = "new-pin-123";
  // The explicit 13 keeps the embedded NUL and the tail; built from the bare literal, the string
  // would end after "user-pin".
  pin = std::string("user-pin\0tail", 13);
  hexra::p11::set_login(hexra::p11::Login::so);  // C_InitPIN is the SO's
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_InitPIN(3, utf8(pin), 12), CKR_OK);
  // Copying stops at the NUL; the length goes as given.
  expect_request(0, kInitPin, {{262, u32(3)}, {266, text("user-pin")}, {394, u32(12)}});
  expect_pins_wiped(266, 394);

  reply(268, {{262, u32(CKR_PIN_INVALID)}});
  // The new PIN has 11 characters but is given as 5, so only "new-p" may go out. The error reply
  // also shows that the PINs are wiped when the device refuses.
  EXPECT_EQ(C_SetPIN(4, utf8(old_pin), 7, utf8(new_pin), 5), CKR_PIN_INVALID);
  expect_request(
      1, kSetPin,
      {{262, u32(4)}, {266, text("old-one")}, {394, u32(7)}, {398, text("new-p")}, {526, u32(5)}});
  expect_pins_wiped(266, 394);
  expect_pins_wiped(398, 526);

  EXPECT_EQ(C_InitPIN(3, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_InitPIN(3, utf8(pin), 129), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(4, nullptr, 7, utf8(new_pin), 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(4, utf8(old_pin), 7, nullptr, 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(4, utf8(old_pin), 129, utf8(new_pin), 5), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetPIN(4, utf8(old_pin), 7, utf8(new_pin), 129), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(SessionTest, OpenSessionFlagsAndHandle) {
  initialise();
  CK_SESSION_HANDLE h = 0;
  // Without CKF_SERIAL_SESSION the call is refused in the module, before a request is built.
  EXPECT_EQ(C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(sent().empty());
  reply(272, {{262, u32(0x9000'0001)}, {266, u32(0)}});
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  // CKF_RW_SESSION is 2 and CKF_SERIAL_SESSION is 4, sent together as a 64-bit 6.
  expect_request(0, kOpen, {{262, u64(6)}});
  // The handle has its top bit set, so a sign-extending conversion to 64 bits would show here.
  EXPECT_EQ(h, 0x9000'0001u);
  // The handle is stored whatever the CK_RV; all 64 flag bits travel.
  reply(272, {{262, u32(2)}, {266, u32(CKR_SESSION_COUNT)}});
  EXPECT_EQ(C_OpenSession(0, 0x1'0000'0004u, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  expect_request(1, kOpen, {{262, u64(0x1'0000'0004u)}});
  EXPECT_EQ(h, 2u);
}

// C_Finalize closes exactly the sessions this process opened and did not
// close itself, one request each, and answers CKR_OK whatever the device says.
TEST_F(SessionTest, FinalizeClosesTheSessionsLeftOpen) {
  initialise();
  // Otherwise C_Finalize would also send a close for each of the 64 sessions that initialise()
  // registers.
  hexra::p11::forget_all_sessions();  // a process that opened none yet
  CK_SESSION_HANDLE h = 0;
  for (std::uint32_t handle : {0x21u, 0x22u, 0x23u}) {
    reply(272, {{262, u32(handle)}, {266, u32(0)}});
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  }
  reply(272, {{262, u32(0x24)}, {266, u32(CKR_SESSION_COUNT)}});  // not opened
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  reply(268, {{262, u32(0)}});
  ASSERT_EQ(C_CloseSession(0x22), CKR_OK);
  // Clears the requests made so far, so the closes sent by C_Finalize are numbers 0 and 1.
  dev().reset();
  reply(268, {{262, u32(0)}});
  // The second close fails on the device, yet C_Finalize must still answer CKR_OK.
  reply(268, {{262, u32(CKR_DEVICE_REMOVED)}});
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(sent().size(), 2u);
  expect_request(0, kClose, {{262, u32(0x21)}});
  expect_request(1, kClose, {{262, u32(0x23)}});
  // Nothing is left to close; after C_CloseAllSessions neither.
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  reply(272, {{262, u32(0x25)}, {266, u32(0)}});
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  reply(268, {{262, u32(0)}});
  ASSERT_EQ(C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  // The two closes, the open and the one request made by C_CloseAllSessions; the last two
  // C_Finalize calls add nothing.
  EXPECT_EQ(sent().size(), 4u);
}

// A session the device no longer knows is forgotten all the same.
TEST_F(SessionTest, CloseSessionTheDeviceDoesNotKnow) {
  initialise();
  reply(268, {{262, u32(CKR_SESSION_HANDLE_INVALID)}});
  EXPECT_EQ(C_CloseSession(0x11), CKR_SESSION_HANDLE_INVALID);
  expect_request(0, kClose, {{262, u32(0x11)}});
  // 0x11 is one of the sessions initialise() registers, so the first close reaches the device.
  // After that the handle is unknown to the module, and this one is answered without a request.
  EXPECT_EQ(C_CloseSession(0x11), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SessionTest, SessionInfoWidenedWhateverTheResult) {
  initialise();
  reply(284, {{262, u32(5)},
              {266, u32(CKS_RW_USER_FUNCTIONS)},
              {270, u32(6)},
              {274, u32(0xFFFFFFFF)},
              {278, u32(CKR_SESSION_CLOSED)}});
  CK_SESSION_INFO si{};
  EXPECT_EQ(C_GetSessionInfo(8, &si), CKR_SESSION_CLOSED);
  expect_request(0, kSessionInfo, {{262, u32(8)}});
  EXPECT_EQ(si.slotID, 5u);
  EXPECT_EQ(si.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(si.flags, 6u);
  // Widened as a plain number, not turned into CK_UNAVAILABLE_INFORMATION as in the token info.
  EXPECT_EQ(si.ulDeviceError, 0xFFFFFFFFu);
  EXPECT_EQ(C_GetSessionInfo(8, nullptr), CKR_ARGUMENTS_BAD);
}

// PINs need no terminating NUL and the label is a 32-byte field: nothing past
// the lengths given is read. Each text is followed by more non-NUL bytes that
// must not count (or, under the sanitizers, by the end of its allocation).
TEST_F(SessionTest, PinAndLabelReadsStayWithinTheirLengths) {
  initialise();
  const auto exact = [](const std::string &s, std::size_t room) {
    std::vector<CK_UTF8CHAR> b(room, 'X');
    std::copy(s.begin(), s.end(), b.begin());
    return b;
  };
  for (std::size_t room : {std::size_t{8}, std::size_t{300}}) {
    SCOPED_TRACE(room == 8 ? "exact allocations" : "followed by 'X' bytes");
    dev().reset();
    auto pin = exact("so-pin-1", room);
    // The label has no length argument and is read as 32 bytes, so its allocation may not shrink
    // to 8 with the PINs.
    auto label = exact(std::string(32, 'L'), std::max<std::size_t>(room, 32));
    auto other = exact("other-p1", room);
    for (int i = 0; i < 4; ++i) reply(268, {{262, u32(0)}});
    EXPECT_EQ(C_InitToken(0, pin.data(), 8, label.data()), CKR_OK);
    // C_InitPIN needs the SO's login. Setting it directly avoids a C_Login request, which would
    // shift the request numbers checked below.
    hexra::p11::set_login(hexra::p11::Login::so);
    EXPECT_EQ(C_InitPIN(3, pin.data(), 8), CKR_OK);
    EXPECT_EQ(C_SetPIN(4, pin.data(), 8, other.data(), 8), CKR_OK);
    // Ends the SO's login so that the C_Login for CKU_USER starts from a logged-out process.
    hexra::p11::end_login();
    EXPECT_EQ(C_Login(5, CKU_USER, other.data(), 8), CKR_OK);
    expect_request(0, kInitToken,
                   {{266, text("so-pin-1")}, {394, u32(8)}, {398, text(std::string(32, 'L'))}});
    expect_request(1, kInitPin, {{262, u32(3)}, {266, text("so-pin-1")}, {394, u32(8)}});
    expect_request(2, kSetPin,
                   {{262, u32(4)},
                    {266, text("so-pin-1")},
                    {394, u32(8)},
                    {398, text("other-p1")},
                    {526, u32(8)}});
    expect_request(3, kLogin,
                   {{262, u32(5)}, {266, u32(CKU_USER)}, {270, text("other-p1")}, {398, u32(8)}});
  }
}

TEST_F(SessionTest, LoginPinChecksAndField) {
  initialise();
  std::string one = "1", six = "123456", p127(127, 'a'), p128(128, 'b'), p129(129, 'c');
  // The pin pointers refer to the strings above, which therefore have to outlive the table.
  struct Case {
    const char *what;
    CK_UTF8CHAR *pin;
    CK_ULONG len;
    CK_RV rv;     // CKR_OK: sent
    Bytes field;  // the PIN field sent
  };
  // A NUL within the given length is refused here: "123456" with length 8 meets its terminator at
  // index 6. C_InitPIN differs, as it stops copying at the NUL and sends the length as given. A
  // 128-byte PIN fills the whole field and leaves no room for a terminator.
  const std::vector<Case> cases = {
      {"one character", utf8(one), 1, CKR_ARGUMENTS_BAD, {}},
      {"null", nullptr, 6, CKR_ARGUMENTS_BAD, {}},
      {"length above the text", utf8(six), 8, CKR_ARGUMENTS_BAD, {}},
      {"128 of a longer text", utf8(p129), 128, CKR_OK, text(std::string(128, 'c'))},
      {"length 129", utf8(p128), 129, CKR_ARGUMENTS_BAD, {}},
      {"first 4 of 6", utf8(six), 4, CKR_OK, text("1234")},
      {"all 6", utf8(six), 6, CKR_OK, text("123456")},
      {"127 characters", utf8(p127), 127, CKR_OK, text(p127)},
      {"128 characters", utf8(p128), 128, CKR_OK, text(p128)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dev().reset();
    if (c.rv != CKR_OK) {
      EXPECT_EQ(C_Login(0x21, CKU_SO, c.pin, c.len), c.rv);
      EXPECT_TRUE(sent().empty());
      continue;
    }
    reply(268, {{262, u32(CKR_USER_ALREADY_LOGGED_IN)}});
    // The device refuses every login in this loop, so the wipe check below covers the failing
    // path.
    EXPECT_EQ(C_Login(0x21, CKU_CONTEXT_SPECIFIC, c.pin, c.len), CKR_USER_ALREADY_LOGGED_IN);
    expect_request(0, kLogin,
                   {{262, u32(0x21)},
                    {266, u32(CKU_CONTEXT_SPECIFIC)},
                    {270, c.field},
                    {398, u32(static_cast<std::uint32_t>(c.len))}});
    expect_pins_wiped(270, 398);
  }

  // A PIN of exactly ulPinLen bytes with no terminator after it (as most
  // applications pass it): nothing past it is read.
  const std::vector<CK_UTF8CHAR> exact(six.begin(), six.end());
  dev().reset();
  // initialise() left the user logged in, so that login is ended before logging in as CKU_USER.
  hexra::p11::end_login();
  reply(268, {{262, u32(CKR_OK)}});
  EXPECT_EQ(C_Login(0x21, CKU_USER, const_cast<CK_UTF8CHAR *>(exact.data()), 6), CKR_OK);
  expect_request(0, kLogin,
                 {{262, u32(0x21)}, {266, u32(CKU_USER)}, {270, text("123456")}, {398, u32(6)}});
}

}  // namespace
}  // namespace hexra::p11_test
