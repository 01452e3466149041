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
  bool takes_payload;  // false: whatever payload comes is ignored
  Command run;
};

constexpr TolkCommand kCommands[] = {
    {sub::kGetInfo, false, get_info},
    {sub::kDeviceInit, false, device_init},
    {sub::kCertInjectFactory, true, cert_inject_factory},
    {sub::kCertInjectOrg, true, cert_inject_org},
    {sub::kCertRead, true, cert_read},
    {sub::kAuthSetup, true, auth_setup},
    {sub::kAuthUpdate, true, auth_update},
    {sub::kUvAuthenticate, true, uv_authenticate},
    {sub::kGetKeyAgreement, false, get_key_agreement},
    {sub::kAskManage, true, ask_manage},
    {sub::kAskList, false, ask_list},
    {sub::kAskGetInfo, true, ask_get_info},
    {sub::kAskAttestation, true, ask_attestation},
    {sub::kDikAttestation, true, dik_attestation},
    {sub::kGetCounter, true, get_counter},
    {sub::kAskSign, true, ask_sign},
    {sub::kDikPubkeyRead, false, dik_pubkey_read},
    {sub::kCertInjectChain, true, cert_inject_chain},
    {sub::kCertChainLock, false, cert_chain_lock},
    {sub::kCertChainStatus, false, cert_chain_status},
};

constexpr std::uint8_t kEmptyMap[] = {0xA0};

Reply handle_tolk(FeatureContext &context, const Request &request) {
  for (const TolkCommand &command : kCommands) {
    if (command.code != request.sub) {
      continue;
    }
    Engine &engine = engine_for(context.device, context.state);
    // CERT_CHAIN_LOCK comes with a map (token MAC) or with none.
    bool payload =
        command.takes_payload || (command.code == sub::kCertChainLock && !request.payload.empty());
    return run_command(engine, command.run, payload ? request.payload : std::span(kEmptyMap));
  }
  return {status::kUnknownSubCommand, {}, nullptr};
}

// A device without power keeps only what is stored.
void power_off_tolk(FeatureContext &context) {
  engine_for(context.device, context.state).power_off();
}

}  // namespace

void register_tolk_feature(Dispatcher &dispatcher) {
  dispatcher.add(kFeatureTolk, handle_tolk);
  dispatcher.add_power_off(power_off_tolk);
}

}  // namespace hexra::sim
