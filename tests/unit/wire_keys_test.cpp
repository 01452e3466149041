// The library and the simulator define the TOLK wire contract separately, so
// that the simulator stays an independent check. These tests hold the two
// definitions to each other: the same sub-command numbers and the same CBOR
// keys, name by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "features/tolk/handlers.h"
#include "features/tolk/wire_keys.h"
#include "hexra/tolk.h"
#include "wire_keys.h"

namespace {

using Keys = std::map<std::string, std::uint64_t>;

// The three tags are stringized and joined into one name, so a row (A, B, c, 3) becomes {"A.B.c",
// 3}. The trailing comma lets the table macro expand its rows one after another inside a braced
// list.
#define WIRE_KEY_ROW(dir, cmd, name, key) {#dir "." #cmd "." #name, key},

// std::map keeps only the first entry of a repeated name, so a field listed twice in one table is
// compared by its first key alone.
Keys library_keys() { return {HEXRA_TOLK_WIRE_KEYS(WIRE_KEY_ROW)}; }
Keys simulator_keys() { return {SIM_TOLK_WIRE_KEYS(WIRE_KEY_ROW)}; }

#undef WIRE_KEY_ROW

TEST(WireContract, LibraryAndSimulatorUseTheSameKeys) {
  const Keys lib = library_keys(), sim = simulator_keys();
  for (const auto &[name, key] : lib) {
    const auto it = sim.find(name);
    if (it == sim.end()) {
      ADD_FAILURE() << name << " is only in the library";
    } else {
      EXPECT_EQ(it->second, key) << name;
    }
  }
  // Keys of shared names were compared above, so this pass looks only for names the library lacks;
  // the first loop walks the library's names and cannot see those.
  for (const auto &[name, key] : sim) {
    EXPECT_TRUE(lib.contains(name)) << name << " is only in the simulator";
  }
}

TEST(WireContract, NoTwoFieldsOfOneMapShareAKey) {
  for (const Keys &side : {library_keys(), simulator_keys()}) {
    std::set<std::pair<std::string, std::uint64_t>> seen;  // (direction.command, key)
    for (const auto &[name, key] : side) {
      // Cutting at the last dot leaves direction and command, so A.B.c and A.B.d are checked
      // against each other, while A.X.c may reuse their key because it belongs to another map.
      const std::string map = name.substr(0, name.rfind('.'));
      EXPECT_TRUE(seen.insert({map, key}).second) << name << " reuses key " << key;
    }
  }
}

TEST(WireContract, LibraryAndSimulatorUseTheSameSubCommands) {
  namespace sub = hexra::sim::tolk::sub;
  struct Row {
    const char *name;
    int library, simulator;
  };
  // The rows are written by hand, not expanded from a table macro like the keys, so a new
  // sub-command is checked only once it has a row here.
  const Row rows[] = {
      {"GET_INFO", TOLK_SUB_GET_INFO, sub::kGetInfo},
      {"DEVICE_INIT", TOLK_SUB_DEVICE_INIT, sub::kDeviceInit},
      {"CERT_INJECT_FACTORY", TOLK_SUB_CERT_INJECT_FACTORY, sub::kCertInjectFactory},
      {"CERT_INJECT_ORG", TOLK_SUB_CERT_INJECT_ORG, sub::kCertInjectOrg},
      {"CERT_READ", TOLK_SUB_CERT_READ, sub::kCertRead},
      {"AUTH_SETUP", TOLK_SUB_AUTH_SETUP, sub::kAuthSetup},
      {"AUTH_UPDATE", TOLK_SUB_AUTH_UPDATE, sub::kAuthUpdate},
      {"UV_AUTHENTICATE", TOLK_SUB_UV_AUTHENTICATE, sub::kUvAuthenticate},
      {"GET_KEY_AGREEMENT", TOLK_SUB_GET_KEY_AGREEMENT, sub::kGetKeyAgreement},
      {"ASK_MANAGE", TOLK_SUB_ASK_MANAGE, sub::kAskManage},
      {"ASK_LIST", TOLK_SUB_ASK_LIST, sub::kAskList},
      {"ASK_GET_INFO", TOLK_SUB_ASK_GET_INFO, sub::kAskGetInfo},
      {"ASK_ATTESTATION", TOLK_SUB_ASK_ATTESTATION, sub::kAskAttestation},
      {"DIK_ATTESTATION", TOLK_SUB_DIK_ATTESTATION, sub::kDikAttestation},
      {"GET_COUNTER", TOLK_SUB_GET_COUNTER, sub::kGetCounter},
      {"ASK_SIGN", TOLK_SUB_ASK_SIGN, sub::kAskSign},
      {"DIK_PUBKEY_READ", TOLK_SUB_DIK_PUBKEY_READ, sub::kDikPubkeyRead},
      {"CERT_INJECT_CHAIN", TOLK_SUB_CERT_INJECT_CHAIN, sub::kCertInjectChain},
      {"CERT_CHAIN_LOCK", TOLK_SUB_CERT_CHAIN_LOCK, sub::kCertChainLock},
      {"CERT_CHAIN_STATUS", TOLK_SUB_CERT_CHAIN_STATUS, sub::kCertChainStatus},
  };
  std::set<int> numbers;
  for (const Row &r : rows) {
    EXPECT_EQ(r.library, r.simulator) << r.name;
    // Only the library's numbers go into the set. When the comparison above holds for each row,
    // the simulator's are distinct too.
    EXPECT_TRUE(numbers.insert(r.library).second) << r.name << " reuses " << r.library;
  }
}

}  // namespace
