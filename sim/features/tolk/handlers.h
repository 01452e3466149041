// The TOLK sub-commands, one function each, grouped by file:
// info.cpp, uv.cpp, session.cpp, keys.cpp, certs.cpp, sign.cpp.
#pragma once

#include <cstdint>

#include "dispatch.h"
#include "features/tolk/machine.h"
#include "features/tolk/request.h"
#include "features/tolk/wire_keys.h"

namespace hexra::sim::tolk {

namespace sub {
// The dispatch table in feature.cpp compares these codes with the request's sub byte. A new code
// needs a row there too, or it is answered as an unknown sub-command.
inline constexpr std::uint8_t kGetInfo = 1;
inline constexpr std::uint8_t kDeviceInit = 2;
inline constexpr std::uint8_t kCertInjectFactory = 3;
inline constexpr std::uint8_t kCertInjectOrg = 4;
inline constexpr std::uint8_t kCertRead = 5;
inline constexpr std::uint8_t kAuthSetup = 6;
inline constexpr std::uint8_t kAuthUpdate = 7;
inline constexpr std::uint8_t kUvAuthenticate = 8;
inline constexpr std::uint8_t kGetKeyAgreement = 9;
inline constexpr std::uint8_t kAskManage = 10;
inline constexpr std::uint8_t kAskList = 11;
inline constexpr std::uint8_t kAskGetInfo = 12;
inline constexpr std::uint8_t kAskAttestation = 13;
inline constexpr std::uint8_t kDikAttestation = 14;
inline constexpr std::uint8_t kGetCounter = 15;
inline constexpr std::uint8_t kAskSign = 16;
inline constexpr std::uint8_t kDikPubkeyRead = 17;
inline constexpr std::uint8_t kCertInjectChain = 18;
// The one code whose payload is optional: the dispatcher passes on a map if one came and
// substitutes an empty map otherwise.
inline constexpr std::uint8_t kCertChainLock = 19;
inline constexpr std::uint8_t kCertChainStatus = 20;
}  // namespace sub

// info.cpp
Reply get_info(Engine &engine, const Req &request);
// Any payload is dropped before this runs, so the request cannot choose how much is erased; the
// profile's build flags decide.
Reply device_init(Engine &engine, const Req &request);
// uv.cpp
Reply auth_setup(Engine &engine, const Req &request);
Reply auth_update(Engine &engine, const Req &request);
// open_session has no row in the dispatch table, so a request that opens a session arrives under
// this sub-command.
Reply uv_authenticate(Engine &engine, const Req &request);
// Listed as taking no payload, so it is run with an empty map whatever the host sent.
Reply get_key_agreement(Engine &engine, const Req &request);
// session.cpp (UV_AUTHENTICATE with a key label: opens a signing session)
Reply open_session(Engine &engine, const Req &request);
// keys.cpp
Reply ask_manage(Engine &engine, const Req &request);
// Also run with an empty map; the request cannot filter the list.
Reply ask_list(Engine &engine, const Req &request);
Reply ask_get_info(Engine &engine, const Req &request);
Reply ask_attestation(Engine &engine, const Req &request);
Reply dik_attestation(Engine &engine, const Req &request);
Reply get_counter(Engine &engine, const Req &request);
Reply dik_pubkey_read(Engine &engine, const Req &request);
// certs.cpp
Reply cert_inject_factory(Engine &engine, const Req &request);
Reply cert_inject_org(Engine &engine, const Req &request);
Reply cert_inject_chain(Engine &engine, const Req &request);
Reply cert_read(Engine &engine, const Req &request);
Reply cert_chain_status(Engine &engine, const Req &request);
// Must cope with an empty map, which is what it gets when the request has no payload.
Reply cert_chain_lock(Engine &engine, const Req &request);
// sign.cpp
Reply ask_sign(Engine &engine, const Req &request);

// The key certificate of a new key (certs.cpp).
Bytes make_key_certificate(const Engine &engine, const AppKey &key,
                           std::optional<std::span<const std::uint8_t>> user_info);

}  // namespace hexra::sim::tolk
