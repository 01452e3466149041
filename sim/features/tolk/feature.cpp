// The TOLK engine, feature 0x15: requests and replies are CBOR maps, the
// reply status under key 0, every reply payload padded to 448 bytes. The
// frame status stays 0 for everything the engine answers; an unknown
// sub-command gets the simulator's 0xF3.
#include "features/features.h"
#include "features/tolk/handlers.h"
#include "sim_status.h"
#include "state_store.h"

namespace hexra::sim {

namespace {

using namespace tolk;

constexpr std::uint8_t kFeatureTolk = 0x15;

struct TolkCommand {
  std::uint8_t code;
  bool takesPayload;  // false: whatever payload comes is ignored
  Command run;
};

constexpr TolkCommand kCommands[] = {
    {sub::kGetInfo, false, getInfo},
    {sub::kDeviceInit, false, deviceInit},
    {sub::kCertInjectFactory, true, certInjectFactory},
    {sub::kCertInjectOrg, true, certInjectOrg},
    {sub::kCertRead, true, certRead},
    {sub::kAuthSetup, true, authSetup},
    {sub::kAuthUpdate, true, authUpdate},
    {sub::kUvAuthenticate, true, uvAuthenticate},
    {sub::kGetKeyAgreement, false, getKeyAgreement},
    {sub::kAskManage, true, askManage},
    {sub::kAskList, false, askList},
    {sub::kAskGetInfo, true, askGetInfo},
    {sub::kAskAttestation, true, askAttestation},
    {sub::kDikAttestation, true, dikAttestation},
    {sub::kGetCounter, true, getCounter},
    {sub::kAskSign, true, askSign},
    {sub::kDikPubkeyRead, false, dikPubkeyRead},
    {sub::kCertInjectChain, true, certInjectChain},
    {sub::kCertChainLock, false, certChainLock},
    {sub::kCertChainStatus, false, certChainStatus},
};

constexpr std::uint8_t kEmptyMap[] = {0xA0};

Reply handleTolk(FeatureContext &context, const Request &request) {
  for (const TolkCommand &command : kCommands) {
    if (command.code != request.sub) {
      continue;
    }
    Engine &engine = engineFor(context.device, context.state);
    // CERT_CHAIN_LOCK comes with a map (token MAC) or with none.
    bool payload = command.takesPayload || (command.code == sub::kCertChainLock && !request.payload.empty());
    return runCommand(engine, command.run, payload ? request.payload : std::span(kEmptyMap));
  }
  return {status::kUnknownSubCommand, {}, nullptr};
}

}  // namespace

void registerTolkFeature(Dispatcher &dispatcher) { dispatcher.add(kFeatureTolk, handleTolk); }

}  // namespace hexra::sim
