// The library and the simulator lay out the PKCS#11 frames separately, so
// that the simulator stays an independent check. These tests hold the two
// tables to each other name by name: every call's feature, sub-command,
// request and reply length and CK_RV offset, and every field offset. A name
// the simulator lists and the library lacks does not compile.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "features/p11/layouts.h"
#include "features/p11/token.h"
#include "layouts.h"

namespace {

namespace sim = hexra::sim::p11::wire;

// The library's table under the simulator's names: its own where it has one,
// the calls it builds per feature and its two output reply shapes.
namespace library {
using namespace hexra::p11;

inline constexpr Call kSignInit = keyed_init(kSign);
inline constexpr Call kSignCall = single_call(kSign);
inline constexpr Call kSignUpdate = update_status(kSign);
inline constexpr Call kSignFinal = final_call(kSign);
inline constexpr Call kVerifyInit = keyed_init(kVerify);
inline constexpr Call kVerifyUpdate = update_status(kVerify);
inline constexpr Call kEncryptInit = keyed_init(kEncrypt);
inline constexpr Call kEncryptCall = single_call(kEncrypt);
inline constexpr Call kEncryptUpdate = update_with_output(kEncrypt);
inline constexpr Call kEncryptFinal = final_call(kEncrypt);
inline constexpr Call kDecryptInit = keyed_init(kDecrypt);
inline constexpr Call kDecryptCall = single_call(kDecrypt);
inline constexpr Call kDecryptUpdate = update_with_output(kDecrypt);
inline constexpr Call kDecryptFinal = final_call(kDecrypt);
inline constexpr Call kDigestCall = single_call(kDigest);
inline constexpr Call kDigestUpdate = update_status(kDigest);
inline constexpr Call kDigestFinal = final_call(kDigest);

namespace status_last {
inline constexpr auto length = kStatusLast.length;
inline constexpr auto bytes = kStatusLast.bytes;
inline constexpr auto rv = kStatusLast.rv;
}  // namespace status_last
namespace status_first {
inline constexpr auto length = kStatusFirst.length;
inline constexpr auto bytes = kStatusFirst.bytes;
inline constexpr auto rv = kStatusFirst.rv;
}  // namespace status_first
}  // namespace library

struct Row {
  std::string name;
  std::uint64_t simulator;
  std::uint64_t library;
};

void expect_same(const std::vector<Row> &rows) {
  for (const Row &row : rows) {
    EXPECT_EQ(row.simulator, row.library)
        << row.name << ": the simulator has " << row.simulator << ", the library " << row.library;
  }
}

#define CALL_ROWS(name, ...)                                    \
  {#name ".feature", sim::name.feature, library::name.feature}, \
      {#name ".sub", sim::name.sub, library::name.sub},         \
      {#name ".total", sim::name.total, library::name.total},   \
      {#name ".reply", sim::name.reply, library::name.reply},   \
      {#name ".rv", sim::name.rv, library::name.rv},

#define FIELD_ROW(call, field, ...) {#call "::" #field, sim::call::field, library::call::field},

TEST(P11Layouts, EveryCallHasTheLibrarysFeatureSubLengthsAndRvOffset) {
  expect_same({SIM_P11_CALLS(CALL_ROWS)});
}

TEST(P11Layouts, EveryFieldHasTheLibrarysOffset) { expect_same({SIM_P11_FIELDS(FIELD_ROW)}); }

#undef CALL_ROWS
#undef FIELD_ROW

#define SCALAR_ROW(name) \
  { #name, sim::name, library::name }

TEST(P11Layouts, FrameConstantsAndFeatureCodesAreTheLibrarys) {
  expect_same({
      SCALAR_ROW(kTag),
      SCALAR_ROW(kTagSize),
      SCALAR_ROW(kArgs),
      SCALAR_ROW(kCrcSize),
      SCALAR_ROW(kAreaMax),
      SCALAR_ROW(kPinField),
      SCALAR_ROW(kLabelField),
      SCALAR_ROW(kSessionArg),
      SCALAR_ROW(kAdmin),
      SCALAR_ROW(kSessions),
      SCALAR_ROW(kKeys),
      SCALAR_ROW(kObjects),
      SCALAR_ROW(kSign),
      SCALAR_ROW(kVerify),
      SCALAR_ROW(kEncrypt),
      SCALAR_ROW(kDecrypt),
      SCALAR_ROW(kDigest),
      SCALAR_ROW(kRandom),
      {"kNoRoomHandle", hexra::sim::p11::kNoRoom, library::kNoRoomHandle},
  });
}

#undef SCALAR_ROW

// Two calls on one feature and sub-command would make one of them unreachable.
TEST(P11Layouts, NoTwoCallsShareAFeatureAndSubCommand) {
  std::set<std::pair<int, int>> seen;
#define CALL_KEY(name, ...)                                           \
  EXPECT_TRUE(seen.insert({sim::name.feature, sim::name.sub}).second) \
      << #name " reuses feature " << int{sim::name.feature} << " sub " << int{sim::name.sub};
  SIM_P11_CALLS(CALL_KEY)
#undef CALL_KEY
}

}  // namespace
