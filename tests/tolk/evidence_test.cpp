// Evidence v3 parsing: the layout (big-endian fields, payload info bounds) and
// the consistency rules between verification mode, presence mode, policy,
// ages and windows, each case a valid record with one field changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "hexra/tolk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds Evidence v3 byte strings from field values and checks what the parser accepts, refuses
// and decodes. A default Record is a valid session record and single_shot() turns it into a valid
// direct one; tests change fields on copies, and bytes() serialises the result. parse() hands
// those bytes to the library, and the tests compare the returned status and the decoded
// EvidenceInfoT. The decoded payload_info points into the serialised buffer, so that buffer must
// stay alive while the result is inspected.
struct Record {
  Bytes magic{'T', 'O', 'L', 'K', '-', 'E', 'V', '3'};
  std::uint8_t auth_mode = AUTH_UV_SESSION | AUTH_UP_NONE;
  std::uint8_t up_policy = UP_POLICY_NONE;
  Bytes session_id = Bytes(16, 0x5E);
  std::uint32_t seq = 0x01020304;
  std::uint32_t uv_age = 1000;
  std::uint32_t uv_window = 1800000;
  std::uint32_t up_age = AGE_NOT_APPLICABLE;
  std::uint32_t up_window = 0;
  std::uint32_t counter = 0xA1B2C3D4;
  Bytes ask_pub_hash = Bytes(32, 0x77);
  Bytes payload_hash = Bytes(32, 0x88);
  Bytes payload_info = Bytes(10, 0x99);

  // The fixed part is 8 + 1 + 1 + 16 + 6 * 4 + 32 + 32 = 114 bytes, which is the offset of
  // payload_info that the tests compare against. No length is written for payload_info, so it
  // follows from the total size: 124 bytes means 10. Changing the order or size of a field here
  // shifts the offsets of those after it.
  Bytes bytes() const {
    Bytes out = magic;
    out.push_back(auth_mode);
    out.push_back(up_policy);
    out.insert(out.end(), session_id.begin(), session_id.end());
    for (std::uint32_t v : {seq, uv_age, uv_window, up_age, up_window, counter}) {
      // Shifts of 24, 16, 8 and 0 put the most significant byte first, so 0x01020304 becomes 01 02
      // 03 04. The counter must be signed: an unsigned one would wrap instead of going below zero,
      // and the loop would not end.
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    out.insert(out.end(), ask_pub_hash.begin(), ask_pub_hash.end());
    out.insert(out.end(), payload_hash.begin(), payload_hash.end());
    out.insert(out.end(), payload_info.begin(), payload_info.end());
    return out;
  }
};

// A single-shot record: direct verification, no session.
Record single_shot() {
  Record r;
  r.auth_mode = AUTH_UV_DIRECT | AUTH_UP_DIRECT;
  r.up_policy = UP_POLICY_DIRECT;
  // Direct verification requires the session id, sequence, uv age and uv window to be zero. The
  // rule table sets them to nonzero one at a time and expects E_INVALID.
  r.session_id = Bytes(16, 0);
  r.seq = 0;
  r.uv_age = 0;
  r.uv_window = 0;
  // A direct press carries age 0, unlike the policy NONE default, which carries AGE_NOT_APPLICABLE
  // and is refused with age 0.
  r.up_age = 0;
  r.up_window = 0;
  return r;
}

vorn_status_t parse(const Bytes &b, EvidenceInfoT *info) {
  return hexra_tolk_evidence_parse_v3(b.data(), static_cast<std::uint32_t>(b.size()), info);
}

TEST(EvidenceV3, DecodesEveryFieldFromBigEndian) {
  const Record r;
  const Bytes b = r.bytes();
  EvidenceInfoT info;
  // A field the parser did not write would keep its 0xCC bytes and fail the comparison, instead of
  // passing by luck on leftover stack contents.
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(parse(b, &info), SUCCESS);
  EXPECT_EQ(info.auth_mode, r.auth_mode);
  EXPECT_EQ(info.up_policy, r.up_policy);
  EXPECT_EQ(Bytes(info.session_id, info.session_id + 16), r.session_id);
  EXPECT_EQ(info.session_sequence, 0x01020304u);
  EXPECT_EQ(info.uv_age_ms, 1000u);
  EXPECT_EQ(info.uv_window_ms, 1800000u);
  EXPECT_EQ(info.up_age_ms, AGE_NOT_APPLICABLE);
  EXPECT_EQ(info.up_window_ms, 0u);
  EXPECT_EQ(info.sign_counter, 0xA1B2C3D4u);
  EXPECT_EQ(Bytes(info.ask_pub_hash, info.ask_pub_hash + 32), r.ask_pub_hash);
  EXPECT_EQ(Bytes(info.payload_hash, info.payload_hash + 32), r.payload_hash);
  // Comparing addresses, not contents, pins down that payload_info is a view into the input and
  // not a copy.
  EXPECT_EQ(info.payload_info, b.data() + 114);
  EXPECT_EQ(info.payload_info_len, 10u);
}

TEST(EvidenceV3, LengthPointerAndMagicChecksLeaveTheOutputUntouched) {
  // The lengths sit on both sides of each bound: 114 and 178 (114 + 64) bytes are accepted, 113
  // and 179 are refused.
  Record shortest, longest, long_by_one, bad_magic;
  shortest.payload_info.clear();
  longest.payload_info = Bytes(64, 1);
  long_by_one.payload_info = Bytes(65, 1);
  bad_magic.magic[7] = '4';

  EvidenceInfoT info;
  const Bytes b114 = shortest.bytes();
  ASSERT_EQ(parse(b114, &info), SUCCESS);
  EXPECT_EQ(info.payload_info_len, 0u);
  const Bytes b178 = longest.bytes();
  ASSERT_EQ(parse(b178, &info), SUCCESS);
  EXPECT_EQ(info.payload_info_len, 64u);
  EXPECT_EQ(info.payload_info, b178.data() + 114);

  const Bytes b113(b114.begin(), b114.end() - 1);
  // The empty vector covers size 0, for which data() may be null.
  const Bytes refused[] = {b113, long_by_one.bytes(), bad_magic.bytes(), Bytes{}};
  for (const auto &b : refused) {
    // Earlier parses have written into info, so the pattern is restored before each refusal;
    // otherwise the checks below could not tell a write from old contents.
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(parse(b, &info), E_INVALID) << b.size() << " bytes";
    EXPECT_EQ(info.auth_mode, 0xCC);
    EXPECT_EQ(info.sign_counter, 0xCCCCCCCCu);
  }
  // 114 is an accepted length, so the null pointer is the one reason left for refusing these two
  // calls.
  EXPECT_EQ(hexra_tolk_evidence_parse_v3(nullptr, 114, &info), E_INVALID);
  EXPECT_EQ(hexra_tolk_evidence_parse_v3(b114.data(), 114, nullptr), E_INVALID);
}

struct RuleCase {
  const char *name;
  std::function<Record()> make;
  vorn_status_t want;
};

// The record is taken by value, so the change lands on a copy and the shared base record stays
// valid for the next case.
Record with(Record r, const std::function<void(Record &)> &f) {
  f(r);
  return r;
}

TEST(EvidenceV3, ConsistencyRules) {
  const Record session;  // UV session, policy NONE
  const Record direct = single_shot();
  // The returned closure copies both the base record and f. The copy of f matters: the parameter
  // refers to a temporary that is gone by the time the loop below calls make().
  auto s = [&](const std::function<void(Record &)> &f) { return [=] { return with(session, f); }; };
  auto d = [&](const std::function<void(Record &)> &f) { return [=] { return with(direct, f); }; };
  // Starts from the session base, whose verification side is valid, so just the presence mode, age
  // and window decide the outcome. The inner closure captures them by value because it runs after
  // this call has returned.
  auto cached = [&](std::uint8_t mode, std::uint32_t age, std::uint32_t window) {
    return s([=](Record &r) {
      r.up_policy = UP_POLICY_CACHED;
      r.auth_mode = static_cast<std::uint8_t>(AUTH_UV_SESSION | mode);
      r.up_age = age;
      r.up_window = window;
    });
  };

  // Limits are inclusive: an age equal to its window passes, one more fails (60000 against 60000
  // passes, 60001 fails). Under policy CACHED a direct press still needs age 0 and a nonzero
  // window. The values 0x18 and 0xF8 differ in the top three bits alone and both succeed, so those
  // bits take no part in the rules.
  const RuleCase cases[] = {
      // up_policy range
      {"policy 0", s([](Record &r) { r.up_policy = 0; }), E_INVALID},
      {"policy 4", s([](Record &r) { r.up_policy = 4; }), E_INVALID},
      {"policy 0xFF", s([](Record &r) { r.up_policy = 0xFF; }), E_INVALID},
      // verification mode: direct
      {"direct, all session fields zero", d([](Record &) {}), SUCCESS},
      {"direct, one session id byte set", d([](Record &r) { r.session_id[15] = 1; }), E_INVALID},
      {"direct, first session id byte set", d([](Record &r) { r.session_id[0] = 0x80; }),
       E_INVALID},
      {"direct, sequence 1", d([](Record &r) { r.seq = 1; }), E_INVALID},
      {"direct, uv age 1", d([](Record &r) { r.uv_age = 1; }), E_INVALID},
      {"direct, uv window 1", d([](Record &r) { r.uv_window = 1; }), E_INVALID},
      // verification mode: session
      {"session, base", s([](Record &) {}), SUCCESS},
      {"session, age equals window", s([](Record &r) { r.uv_age = r.uv_window; }), SUCCESS},
      {"session, age one past window", s([](Record &r) { r.uv_age = r.uv_window + 1; }), E_INVALID},
      {"session, sequence 0", s([](Record &r) { r.seq = 0; }), E_INVALID},
      {"session, window 0", s([](Record &r) {
         // The age is zeroed too, so that it does not exceed the window. With the default age of
         // 1000 the record would break the age rule as well, and the case would not isolate the
         // zero window.
         r.uv_window = 0;
         r.uv_age = 0;
       }),
       E_INVALID},
      {"session, zero session id is allowed", s([](Record &r) { r.session_id = Bytes(16, 0); }),
       SUCCESS},
      {"verification mode 0", s([](Record &r) { r.auth_mode = AUTH_UP_NONE; }), E_INVALID},
      {"verification mode 12", s([](Record &r) { r.auth_mode = AUTH_UV_MASK; }), E_INVALID},
      {"auth_mode 0x18 is session + presence none", s([](Record &r) { r.auth_mode = 0x18; }),
       SUCCESS},
      {"high bits not examined", s([](Record &r) { r.auth_mode = 0xF8; }), SUCCESS},
      // presence: policy NONE
      {"none, age 0", s([](Record &r) { r.up_age = 0; }), E_INVALID},
      {"none, window set", s([](Record &r) { r.up_window = 1; }), E_INVALID},
      {"none, presence mode direct",
       s([](Record &r) { r.auth_mode = AUTH_UV_SESSION | AUTH_UP_DIRECT; }), E_INVALID},
      // presence: policy DIRECT
      {"direct policy, base", d([](Record &) {}), SUCCESS},
      {"direct policy, window set", d([](Record &r) { r.up_window = 1; }), E_INVALID},
      {"direct policy, age set", d([](Record &r) { r.up_age = 1; }), E_INVALID},
      {"direct policy, presence none",
       d([](Record &r) { r.auth_mode = AUTH_UV_DIRECT | AUTH_UP_NONE; }), E_INVALID},
      {"direct policy, presence cached",
       d([](Record &r) { r.auth_mode = AUTH_UV_DIRECT | AUTH_UP_CACHED; }), E_INVALID},
      // presence: policy CACHED
      {"cached, presence none", cached(AUTH_UP_NONE, 0, 60000), E_INVALID},
      {"cached, presence none, age n/a", cached(AUTH_UP_NONE, AGE_NOT_APPLICABLE, 60000),
       E_INVALID},
      {"cached, direct press, age 0", cached(AUTH_UP_DIRECT, 0, 60000), SUCCESS},
      {"cached, direct press, age 1", cached(AUTH_UP_DIRECT, 1, 60000), E_INVALID},
      {"cached, cached press within window", cached(AUTH_UP_CACHED, 500, 60000), SUCCESS},
      {"cached, cached press at window", cached(AUTH_UP_CACHED, 60000, 60000), SUCCESS},
      {"cached, cached press past window", cached(AUTH_UP_CACHED, 60001, 60000), E_INVALID},
      {"cached, window 0", cached(AUTH_UP_CACHED, 0, 0), E_INVALID},
      {"cached, direct press, window 0", cached(AUTH_UP_DIRECT, 0, 0), E_INVALID},
      {"cached, presence mode 3", cached(AUTH_UP_MASK, 0, 60000), E_INVALID},
  };
  for (const auto &c : cases) {
    const Record r = c.make();
    const Bytes b = r.bytes();
    EvidenceInfoT info;
    std::memset(&info, 0xCC, sizeof info);
    EXPECT_EQ(parse(b, &info), c.want) << c.name;
    // Refused or not, a record that passed the length and magic checks is decoded.
    EXPECT_EQ(info.sign_counter, r.counter) << c.name;
    // The raw value is expected even when it breaks a rule, such as 4 or 0xFF, so a caller must go
    // by the status and not by the fields being filled in.
    EXPECT_EQ(info.up_policy, r.up_policy) << c.name;
    EXPECT_EQ(info.payload_info_len, r.payload_info.size()) << c.name;
  }
}

}  // namespace
