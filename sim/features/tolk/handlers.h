// The TOLK sub-commands, one function each, grouped by file:
// info.cpp, uv.cpp, session.cpp, keys.cpp, certs.cpp, sign.cpp.
#pragma once

#include <cstdint>

#include "dispatch.h"
#include "features/tolk/engine.h"
#include "features/tolk/request.h"
#include "features/tolk/wire_keys.h"

namespace hexra::sim::tolk {

namespace sub {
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
inline constexpr std::uint8_t kCertChainLock = 19;
inline constexpr std::uint8_t kCertChainStatus = 20;
}  // namespace sub

// info.cpp
Reply getInfo(Engine &engine, const Req &request);
Reply deviceInit(Engine &engine, const Req &request);
// uv.cpp
Reply authSetup(Engine &engine, const Req &request);
Reply authUpdate(Engine &engine, const Req &request);
Reply uvAuthenticate(Engine &engine, const Req &request);
Reply getKeyAgreement(Engine &engine, const Req &request);
// session.cpp (UV_AUTHENTICATE with a key label: opens a signing session)
Reply openSession(Engine &engine, const Req &request);
// keys.cpp
Reply askManage(Engine &engine, const Req &request);
Reply askList(Engine &engine, const Req &request);
Reply askGetInfo(Engine &engine, const Req &request);
Reply askAttestation(Engine &engine, const Req &request);
Reply dikAttestation(Engine &engine, const Req &request);
Reply getCounter(Engine &engine, const Req &request);
Reply dikPubkeyRead(Engine &engine, const Req &request);
// certs.cpp
Reply certInjectFactory(Engine &engine, const Req &request);
Reply certInjectOrg(Engine &engine, const Req &request);
Reply certInjectChain(Engine &engine, const Req &request);
Reply certRead(Engine &engine, const Req &request);
Reply certChainStatus(Engine &engine, const Req &request);
Reply certChainLock(Engine &engine, const Req &request);
// sign.cpp
Reply askSign(Engine &engine, const Req &request);

// The key certificate of a new key (certs.cpp).
Bytes makeKeyCertificate(const Engine &engine, const AppKey &key,
                         std::optional<std::span<const std::uint8_t>> userInfo);

}  // namespace hexra::sim::tolk
