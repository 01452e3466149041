// The CBOR map keys of every TOLK request (req), reply (rep) and of the
// application-key certificate body (body), by command: the library's one
// definition, used as wire::req::uv_authenticate::kPinHash and so on.
//
// The simulator keeps a definition of its own on purpose, so that it stays an
// independent check of the library; a test compares the two lists entry by
// entry. docs/wire/tolk.md describes every key.
#pragma once

#include <cstdint>

// X(direction, command, name, key)
#define HEXRA_TOLK_WIRE_KEYS(X)                 \
  X(rep, common, kStatus, 0)                    \
  X(rep, get_info, kDeviceStatus, 1)            \
  X(rep, get_info, kSerial, 2)                  \
  X(rep, get_info, kDikAlg, 4)                  \
  X(rep, get_info, kOrgCertPresent, 5)          \
  X(rep, get_info, kUvMethods, 6)               \
  X(rep, get_info, kUpMethods, 7)               \
  X(rep, get_info, kUvStatus, 9)                \
  X(rep, get_info, kFactoryCertPresent, 10)     \
  X(rep, get_info, kProtoVer, 11)               \
  X(rep, get_info, kTolkVersion, 12)            \
  X(rep, get_info, kSignPolicies, 13)           \
  X(rep, get_info, kMaxUvWindow, 14)            \
  X(rep, get_info, kMaxUpWindow, 15)            \
  X(rep, get_info, kBuildFlags, 18)             \
  X(req, cert_inject, kOffset, 1)               \
  X(req, cert_inject, kTotal, 2)                \
  X(req, cert_inject, kChunk, 3)                \
  X(req, cert_inject, kTokenMac, 4)             \
  X(req, cert_inject, kSlot, 5)                 \
  X(req, cert_read, kSlot, 1)                   \
  X(req, cert_read, kLabel, 2)                  \
  X(req, cert_read, kOffset, 3)                 \
  X(rep, cert_read, kTotal, 1)                  \
  X(rep, cert_read, kChunk, 2)                  \
  X(req, auth_setup, kPinHash, 1)               \
  X(req, auth_setup, kHostPub, 2)               \
  X(req, auth_setup, kIv, 3)                    \
  X(req, auth_setup, kPinHashEnc, 4)            \
  X(req, auth_update, kTokenMac, 1)             \
  X(req, auth_update, kPinHash, 2)              \
  X(req, auth_update, kHostPub, 3)              \
  X(req, auth_update, kIv, 4)                   \
  X(req, auth_update, kPinHashEnc, 5)           \
  X(req, uv_authenticate, kPinHash, 1)          \
  X(req, uv_authenticate, kHostPub, 2)          \
  X(req, uv_authenticate, kIv, 3)               \
  X(req, uv_authenticate, kPinHashEnc, 4)       \
  X(req, uv_authenticate, kPermission, 5)       \
  X(req, uv_authenticate, kLabel, 6)            \
  X(req, uv_authenticate, kUvWindow, 7)         \
  X(req, uv_authenticate, kUpPolicy, 8)         \
  X(req, uv_authenticate, kUpWindow, 9)         \
  X(req, uv_authenticate, kRequestMac, 10)      \
  X(rep, uv_authenticate, kToken, 1)            \
  X(rep, uv_authenticate, kRetries, 2)          \
  X(rep, uv_authenticate, kTokenIv, 3)          \
  X(rep, uv_authenticate, kTokenEnc, 4)         \
  X(rep, uv_authenticate, kSessionId, 5)        \
  X(rep, uv_authenticate, kInitialSequence, 6)  \
  X(rep, uv_authenticate, kUvWindow, 7)         \
  X(rep, uv_authenticate, kUpPolicy, 8)         \
  X(rep, uv_authenticate, kUpWindow, 9)         \
  X(rep, uv_authenticate, kPolicyAuth, 10)      \
  X(rep, uv_authenticate, kResponseMac, 11)     \
  X(rep, get_key_agreement, kPublicKey, 1)      \
  X(req, ask_manage, kTokenMac, 1)              \
  X(req, ask_manage, kLabel, 2)                 \
  X(req, ask_manage, kAction, 3)                \
  X(req, ask_manage, kKeyType, 4)               \
  X(req, ask_manage, kUserInfo, 5)              \
  X(rep, ask_list, kLabels, 1)                  \
  X(req, ask_get_info, kLabel, 1)               \
  X(rep, ask_get_info, kLabel, 1)               \
  X(rep, ask_get_info, kStatus, 2)              \
  X(rep, ask_get_info, kKeyType, 3)             \
  X(rep, ask_get_info, kSignCounter, 4)         \
  X(rep, ask_get_info, kGenCounter, 5)          \
  X(req, ask_attestation, kLabel, 1)            \
  X(req, ask_attestation, kNonce, 2)            \
  X(rep, ask_attestation, kR, 1)                \
  X(rep, ask_attestation, kS, 2)                \
  X(req, dik_attestation, kNonce, 1)            \
  X(rep, dik_attestation, kR, 1)                \
  X(rep, dik_attestation, kS, 2)                \
  X(rep, dik_attestation, kCounter, 3)          \
  X(req, get_counter, kSelector, 1)             \
  X(req, get_counter, kLabel, 2)                \
  X(rep, get_counter, kValue, 1)                \
  X(req, ask_sign, kMac, 1)                     \
  X(req, ask_sign, kLabel, 2)                   \
  X(req, ask_sign, kPayloadHash, 3)             \
  X(req, ask_sign, kPayloadInfo, 4)             \
  X(req, ask_sign, kSessionId, 5)               \
  X(req, ask_sign, kSequence, 6)                \
  X(rep, ask_sign, kEvidence, 1)                \
  X(rep, ask_sign, kR, 2)                       \
  X(rep, ask_sign, kS, 3)                       \
  X(rep, dik_pubkey_read, kPublicKey, 1)        \
  X(req, cert_chain_lock, kTokenMac, 1)         \
  X(rep, cert_chain_lock, kSlotMask, 1)         \
  X(rep, cert_chain_lock, kChainHash, 2)        \
  X(rep, cert_chain_status, kSlotMask, 1)       \
  X(rep, cert_chain_status, kLockState, 2)      \
  X(rep, cert_chain_status, kLengths, 3)        \
  X(rep, cert_chain_status, kChainHash, 4)      \
  X(rep, cert_chain_status, kOrgCertPresent, 5) \
  X(body, key_cert, kLabel, 1)                  \
  X(body, key_cert, kKeyType, 2)                \
  X(body, key_cert, kPublicKey, 3)              \
  X(body, key_cert, kGeneration, 5)             \
  X(body, key_cert, kUserInfo, 6)

namespace hexra::tolk::wire {

// Turns one row into one constant: X(req, uv_authenticate, kPinHash, 1) gives
// wire::req::uv_authenticate::kPinHash with the value 1. The namespace is reopened for each row,
// so the rows of a command gather in one place. Direction and command belong to the name because
// the same field can have different numbers: kPinHash is 1 in auth_setup but 2 in auth_update, and
// kSlot is 5 in cert_inject but 1 in cert_read. Repeating a name within one namespace fails to
// compile, but two names sharing a number there do not, so check new numbers by eye.
#define HEXRA_TOLK_WIRE_KEY_CONSTANT(dir, cmd, name, key) \
  namespace dir::cmd {                                    \
  inline constexpr std::uint64_t name = key;              \
  }
// No semicolon follows, as each expansion ends with its namespace's closing brace. Numbers are
// written out in the rows and do not come from their position, so reordering rows changes nothing,
// and gaps such as 3 and 8 in the get_info reply stay gaps. Key 0 of a reply is the status that
// xfer() reads for every command, which is why the other reply rows start at 1. Only the helper
// macro is undefined afterwards; the list itself stays available for another expansion with a
// different X. Every row but the last needs its trailing backslash, or the list ends there.
HEXRA_TOLK_WIRE_KEYS(HEXRA_TOLK_WIRE_KEY_CONSTANT)
#undef HEXRA_TOLK_WIRE_KEY_CONSTANT

}  // namespace hexra::tolk::wire
