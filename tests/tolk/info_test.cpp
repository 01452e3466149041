// Device information, session capabilities and device reset against the
// scripted device.
// The outcomes every command shares (refusal, failed exchange, undecodable
// reply) are checked once for all of them in common_outcomes_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"
#include "scripted_fixture.h"

namespace {

namespace cb = hexra::tolk_test::cb;
using Bytes = std::vector<std::uint8_t>;

// Checks how the library turns device replies into information and capability records, and how it
// sends a device reset. A test scripts a reply map first, then makes the call, then checks the
// return code, the device status and the output. Outputs start out filled with a marker pattern
// (0xCD for records, 0xAA for the status), which shows whether a call wrote to them. Both get_info
// and get_session_capabilities send the same sub-command and read different keys of its reply.
Bytes serial16() {
  Bytes s(16);
  // Gives the 16 distinct bytes 'A' to 'P', so a shifted or reordered copy of the serial would not
  // compare equal.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>('A' + i);
  return s;
}

// Writes the pattern over the whole object, padding included, so T has to be a plain record that
// may be set bytewise.
template <typename T>
std::unique_ptr<T> filled(std::uint8_t pattern) {
  auto p = std::make_unique<T>();
  std::memset(p.get(), pattern, sizeof(T));
  return p;
}

// Looks at the raw bytes of the record, padding included, so it is stricter than comparing fields:
// clearing the fields one by one could leave 0xCD in the gaps and fail.
template <typename T>
bool all_bytes(const T &rec, std::uint8_t v) {
  const auto *b = reinterpret_cast<const std::uint8_t *>(&rec);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    if (b[i] != v) return false;
  }
  return true;
}

using InfoTest = hexra::tolk_test::ScriptedDeviceTest;

// ---- get_info ---------------------------------------------------------------

TEST_F(InfoTest, GetInfoFillsEveryField) {
  // Key 0 is the device status, and the remaining keys map to record fields, for example 1 to
  // device_status, 2 to serial and 11 to proto_ver. Key 8 has no matching field and must not
  // disturb the keys that follow it.
  dev().reply(cb::map({{0, cb::u(0)},
                       {1, cb::u(3)},
                       {2, cb::bytes(serial16())},
                       {4, cb::u(1)},
                       {5, cb::u(1)},
                       {6, cb::u(2)},
                       {7, cb::u(1)},
                       {8, cb::text("ignored")},
                       {9, cb::u(2)},
                       {10, cb::u(1)},
                       {11, cb::u(0x0103)},
                       {12, cb::u(0x000400)},
                       {13, cb::u(7)},
                       {18, cb::u(1)}}));
  auto info = filled<InfoT>(0xCD);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_get_info(info.get(), &st), SUCCESS);
  expect_payloadless(TOLK_SUB_GET_INFO);
  EXPECT_EQ(st, TOLK_OK);
  EXPECT_EQ(info->device_status, 3);
  EXPECT_EQ(Bytes(info->serial, info->serial + 16), serial16());
  EXPECT_EQ(info->dik_alg, 1);
  EXPECT_EQ(info->org_cert_present, 1);
  EXPECT_EQ(info->uv_methods, 2);
  EXPECT_EQ(info->up_methods, 1);
  EXPECT_EQ(info->uv_status, 2);
  EXPECT_EQ(info->factory_cert_present, 1);
  EXPECT_EQ(info->proto_ver, 0x0103);
  EXPECT_EQ(info->tolk_version, 0x400u);
  EXPECT_EQ(info->build_flags, 1);
}

TEST_F(InfoTest, GetInfoWithOnlyStatusGivesZeroRecord) {
  // Absent keys are not an error: the call still succeeds, and the fields they would have set read
  // as zero.
  dev().reply(cb::map({{0, cb::u(0)}}));
  auto info = filled<InfoT>(0xCD);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_get_info(info.get(), &st), SUCCESS);
  EXPECT_TRUE(all_bytes(*info, 0));  // padding too: the whole record is zeroed
}

// Integers that are too wide keep their low bits: 0x1FF becomes 0xFF in 8 bits, 0x10103 becomes
// 0x0103 in 16 and 0x100000400 becomes 0x400 in 32. A value of the wrong type gives zero instead,
// and neither kind makes the call fail.
TEST_F(InfoTest, GetInfoDefaultsBadValuesToZeroAndTruncatesIntegers) {
  struct Case {
    const char *name;
    Bytes serial_value;
  };
  // The serial must be a byte string of exactly 16 bytes. With 15 or 17 bytes the field is left
  // all zero, not partly copied, and 16 characters of text have the right length but the wrong
  // type.
  const Case serials[] = {{"15 bytes", cb::bytes(15, 0x31)},
                          {"17 bytes", cb::bytes(17, 0x31)},
                          {"text", cb::text("ABCDEFGHIJKLMNOP")},
                          {"integer", cb::u(16)}};
  for (const auto &c : serials) {
    SCOPED_TRACE(c.name);
    dev().reply(cb::map({{0, cb::u(0)},
                         {1, cb::u(0x1FF)},
                         {2, c.serial_value},
                         {4, cb::text("1")},
                         {5, cb::bytes(1, 1)},
                         {11, cb::u(0x10103)},
                         {12, cb::u(0x100000400ull)},
                         {18, cb::array({cb::u(1)})}}));
    auto info = filled<InfoT>(0xCD);
    tolk_status_t st = 0xAA;
    ASSERT_EQ(hexra_tolk_get_info(info.get(), &st), SUCCESS);
    EXPECT_EQ(Bytes(info->serial, info->serial + 16), Bytes(16, 0));
    EXPECT_EQ(info->device_status, 0xFF);
    EXPECT_EQ(info->dik_alg, 0);
    EXPECT_EQ(info->org_cert_present, 0);
    EXPECT_EQ(info->proto_ver, 0x0103);
    EXPECT_EQ(info->tolk_version, 0x400u);
    EXPECT_EQ(info->build_flags, 0);
  }
}

// A string claiming 1000 bytes ends the walk: keys before it are read, the
// ones it hides read as absent, and nothing outside the window is touched.
TEST_F(InfoTest, GetInfoStopsAtAnOverlongStringInsideTheWindow) {
  // 0xA4 announces four pairs, but only two are complete: status 0 and device_status 5. The value
  // of key 2 then starts with 0x59 0x03 0xE8, a byte string header with length 0x03E8 = 1000, and
  // just 20 bytes follow.
  dev().reply(cb::cat({Bytes{0xA4}, cb::u(0), cb::u(0), cb::u(1), cb::u(5), cb::u(2),
                       Bytes{0x59, 0x03, 0xE8}, Bytes(20, 0x41)}));
  auto info = filled<InfoT>(0xCD);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_get_info(info.get(), &st), SUCCESS);
  EXPECT_EQ(info->device_status, 5);
  EXPECT_EQ(Bytes(info->serial, info->serial + 16), Bytes(16, 0));
  EXPECT_EQ(info->proto_ver, 0);
}

TEST_F(InfoTest, GetInfoRefusesNullPointersWithoutSending) {
  InfoT info{};
  tolk_status_t st = 0xAA;
  EXPECT_EQ(hexra_tolk_get_info(nullptr, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_get_info(&info, nullptr), E_INVALID);
  // The status keeps its marker, so the argument check comes before anything is stored through
  // either pointer.
  EXPECT_EQ(st, 0xAA);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- session capabilities -------------------------------------------------------

TEST_F(InfoTest, CapabilitiesAcceptAndRefuseDevices) {
  struct Case {
    const char *name;
    Bytes reply;
    vorn_status_t rc;
    std::uint16_t proto;
    std::uint8_t policies;
  };
  // A device is accepted when the version is at least 0x0103 and the policies are nonzero, both
  // judged after truncation. So 0x10103 passes as 0x0103, 0x10102 fails as 0x0102, and policies
  // 0x100 fail as 0. A missing or mistyped key counts as 0 and fails the same way.
  const Case cases[] = {
      {"1.3 with policy none", cb::map({{0, cb::u(0)}, {11, cb::u(0x0103)}, {13, cb::u(4)}}),
       SUCCESS, 0x0103, 4},
      {"2.0 all policies", cb::map({{0, cb::u(0)}, {11, cb::u(0x0200)}, {13, cb::u(7)}}), SUCCESS,
       0x0200, 7},
      {"1.2 is too old", cb::map({{0, cb::u(0)}, {11, cb::u(0x0102)}, {13, cb::u(7)}}), E_UNSUPPORT,
       0x0102, 7},
      {"version truncated to 16 bits",
       cb::map({{0, cb::u(0)}, {11, cb::u(0x10103)}, {13, cb::u(4)}}), SUCCESS, 0x0103, 4},
      {"0x10102 truncates below 1.3",
       cb::map({{0, cb::u(0)}, {11, cb::u(0x10102)}, {13, cb::u(4)}}), E_UNSUPPORT, 0x0102, 4},
      {"no policies key", cb::map({{0, cb::u(0)}, {11, cb::u(0x0103)}}), E_UNSUPPORT, 0x0103, 0},
      {"policies 0", cb::map({{0, cb::u(0)}, {11, cb::u(0x0103)}, {13, cb::u(0)}}), E_UNSUPPORT,
       0x0103, 0},
      {"policies 0x100 truncate to 0",
       cb::map({{0, cb::u(0)}, {11, cb::u(0x0103)}, {13, cb::u(0x100)}}), E_UNSUPPORT, 0x0103, 0},
      {"policies as text", cb::map({{0, cb::u(0)}, {11, cb::u(0x0103)}, {13, cb::text("4")}}),
       E_UNSUPPORT, 0x0103, 0},
      {"no version key", cb::map({{0, cb::u(0)}, {13, cb::u(4)}}), E_UNSUPPORT, 0, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(c.reply);
    auto caps = filled<SessionCapabilitiesT>(0xCD);
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_get_session_capabilities(caps.get(), &st), c.rc);
    expect_payloadless(TOLK_SUB_GET_INFO);
    // The status is TOLK_OK even for E_UNSUPPORT: the device answered normally, and the refusal is
    // the library's own verdict on the values.
    EXPECT_EQ(st, TOLK_OK);
    // The record is filled in on refusal as well, so a caller can still see which version and
    // policies the device reported.
    EXPECT_EQ(caps->proto_ver, c.proto);
    EXPECT_EQ(caps->sign_policies, c.policies);
  }
}

TEST_F(InfoTest, CapabilitiesReadWindowsTruncatedTo32Bits) {
  // Version 0x0103 and policies 3 meet the acceptance rule, which leaves the windows as the point
  // of the test. 1800000 fits in 32 bits and is kept, while 0x100000005 loses its top bit and
  // becomes 5.
  dev().reply(cb::map({{0, cb::u(0)},
                       {11, cb::u(0x0103)},
                       {13, cb::u(3)},
                       {14, cb::u(1800000)},
                       {15, cb::u(0x100000005ull)}}));
  auto caps = filled<SessionCapabilitiesT>(0xCD);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_get_session_capabilities(caps.get(), &st), SUCCESS);
  EXPECT_EQ(caps->max_uv_window_ms, 1800000u);
  EXPECT_EQ(caps->max_up_window_ms, 5u);
}

TEST_F(InfoTest, CapabilitiesRefuseNullPointersWithoutTouchingAnything) {
  auto caps = filled<SessionCapabilitiesT>(0xCD);
  tolk_status_t st = 0xAA;
  EXPECT_EQ(hexra_tolk_get_session_capabilities(caps.get(), nullptr), E_INVALID);
  // The record is still all 0xCD, so a null status pointer is refused before the record is
  // cleared.
  EXPECT_TRUE(all_bytes(*caps, 0xCD));
  EXPECT_EQ(hexra_tolk_get_session_capabilities(nullptr, &st), E_INVALID);
  EXPECT_EQ(st, 0xAA);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- device init ----------------------------------------------------------------

TEST_F(InfoTest, DeviceInitSendsAPayloadlessFrame) {
  dev().reply(cb::map({{0, cb::u(0)}}));
  tolk_status_t st = 0xAA;
  EXPECT_EQ(hexra_tolk_device_init(&st), SUCCESS);
  EXPECT_EQ(st, TOLK_OK);
  expect_payloadless(TOLK_SUB_DEVICE_INIT);
}

TEST_F(InfoTest, DeviceInitRefusesNullStatus) {
  // The status pointer is the sole argument, so a null one leaves nowhere to report the device's
  // answer, and no reset may be sent.
  EXPECT_EQ(hexra_tolk_device_init(nullptr), E_INVALID);
  EXPECT_TRUE(dev().requests().empty());
}

}  // namespace
