// GET_INFO and DEVICE_INIT.
#include <string>

#include "features/tolk/handlers.h"

namespace hexra::sim::tolk {

namespace {

// Reported as constants by get_info, whatever state the engine is in.
constexpr std::uint8_t kDeviceReady = 1;
constexpr std::uint8_t kDikAlgEcdsaP256 = 1;
constexpr std::uint8_t kUvMethodPin = 1;
constexpr std::uint8_t kUpMethodButton = 1;

// The USB serial (or name) in 16 bytes, zero-padded.
std::array<std::uint8_t, 16> serial_field(const DeviceConfig &config) {
  std::array<std::uint8_t, 16> out{};
  const std::string &name = config.serial ? *config.serial : config.name;
  // Stops at the shorter of the two: a 5-character name leaves 11 zero bytes, while a 20-character
  // one keeps its first 16 and has no terminating zero.
  for (std::size_t i = 0; i < name.size() && i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(name[i]);
  }
  return out;
}

}  // namespace

// Only reads, so nothing is saved. Certificate slot 1 is reported as the factory certificate and
// slot 2 as the organisation's; the UV status is worked out afresh on each call.
Reply get_info(Engine &engine, const Req &) {
  const TolkProfile &profile = engine.profile();
  const PersistentState &state = engine.state();
  cbor::MapWriter map;
  namespace out = wire::rep::get_info;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kDeviceStatus, kDeviceReady)
      .bytes(out::kSerial, serial_field(engine.config()))
      .uint(out::kDikAlg, kDikAlgEcdsaP256)
      .uint(out::kOrgCertPresent, state.certificates.contains(2) ? 1 : 0)
      .uint(out::kUvMethods, kUvMethodPin)
      .uint(out::kUpMethods, kUpMethodButton)
      .uint(out::kUvStatus, engine.uv_status())
      .uint(out::kFactoryCertPresent, state.certificates.contains(1) ? 1 : 0)
      .uint(out::kProtoVer, profile.protocol)
      .uint(out::kTolkVersion, profile.tolk_version)
      .uint(out::kSignPolicies, profile.sign_policies)
      .uint(out::kMaxUvWindow, profile.max_uv_window_ms)
      .uint(out::kMaxUpWindow, profile.max_up_window_ms)
      .uint(out::kBuildFlags, profile.build_flags);
  return answer(map);
}

// A development image forgets its chain as well; a production image keeps
// certificates and chain lock.
Reply device_init(Engine &engine, const Req &) {
  // Bit 0 of the build flags marks a development image: flags of 3 clear the chain, flags of 2
  // keep it.
  engine.initialise((engine.profile().build_flags & 1u) != 0);
  // The state is already saved by initialise, and success has nothing to report beyond its status.
  return refuse(st::kOk);
}

}  // namespace hexra::sim::tolk
