// GET_INFO and DEVICE_INIT.
#include <string>

#include "features/tolk/handlers.h"

namespace hexra::sim::tolk {

namespace {

constexpr std::uint8_t kDeviceReady = 1;
constexpr std::uint8_t kDikAlgEcdsaP256 = 1;
constexpr std::uint8_t kUvMethodPin = 1;
constexpr std::uint8_t kUpMethodButton = 1;

// The USB serial (or name) in 16 bytes, zero-padded.
std::array<std::uint8_t, 16> serialField(const DeviceConfig &config) {
  std::array<std::uint8_t, 16> out{};
  const std::string &name = config.serial ? *config.serial : config.name;
  for (std::size_t i = 0; i < name.size() && i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(name[i]);
  }
  return out;
}

}  // namespace

Reply getInfo(Engine &engine, const Req &) {
  const TolkProfile &profile = engine.profile();
  const PersistentState &state = engine.state();
  cbor::MapWriter map;
  namespace out = wire::rep::get_info;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kDeviceStatus, kDeviceReady)
      .bytes(out::kSerial, serialField(engine.config()))
      .uint(out::kDikAlg, kDikAlgEcdsaP256)
      .uint(out::kOrgCertPresent, state.certificates.contains(2) ? 1 : 0)
      .uint(out::kUvMethods, kUvMethodPin)
      .uint(out::kUpMethods, kUpMethodButton)
      .uint(out::kUvStatus, engine.uvStatus())
      .uint(out::kFactoryCertPresent, state.certificates.contains(1) ? 1 : 0)
      .uint(out::kProtoVer, profile.protocol)
      .uint(out::kTolkVersion, profile.tolkVersion)
      .uint(out::kSignPolicies, profile.signPolicies)
      .uint(out::kMaxUvWindow, profile.maxUvWindowMs)
      .uint(out::kMaxUpWindow, profile.maxUpWindowMs)
      .uint(out::kBuildFlags, profile.buildFlags);
  return answer(map);
}

// A development image forgets its chain as well; a production image keeps
// certificates and chain lock.
Reply deviceInit(Engine &engine, const Req &) {
  engine.initialise((engine.profile().buildFlags & 1u) != 0);
  return refuse(st::kOk);
}

}  // namespace hexra::sim::tolk
