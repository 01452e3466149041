// The software token behind the PKCS#11 engine: SoftHSM2, loaded once per
// simulator process with its store under DIR/state/p11/, and per device the
// token it owns, its own 32-bit session and object handles, and the state of
// the operations the engine runs itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <p11-kit/pkcs11.h>

#include "features/engine/common.h"
#include "state_store.h"

namespace hexra::sim::p11 {

// The handle the device answers when its table has no room; it never names a
// session or an object.
inline constexpr std::uint32_t kNoRoom = 255;

// SoftHSM2's function list, loaded and initialised on first use. The token
// store lives in the state directory that holds the device's own directory.
CK_FUNCTION_LIST &token_library(const StateStore &store);

// Device handles for the library's CK_ULONG handles: 1, 2, ... (never 0 or
// 255), at most kRoom of them at a time.
class HandleTable {
 public:
  static constexpr std::size_t kRoom = 1024;
  // The handle of `inner`, issued now when it has none; kNoRoom when full.
  std::uint32_t issue(CK_ULONG inner);
  std::optional<CK_ULONG> find(std::uint32_t handle) const;
  void drop(std::uint32_t handle);
  void clear();

 private:
  std::map<std::uint32_t, CK_ULONG> inner_;
  std::map<CK_ULONG, std::uint32_t> outer_;
  std::uint32_t next_ = 1;
};

// A signature or verification whose hashing the engine does itself (the
// ECDSA-with-hash mechanisms): the data goes into `hash`, the token signs or
// verifies the digest with CKM_ECDSA.
struct HashedOperation {
  engine::MdCtx hash;
};

struct Device {
  std::optional<CK_SLOT_ID> slot;  // the token's slot in this process, once looked up
  HandleTable sessions;
  HandleTable objects;
  std::map<std::uint32_t, HashedOperation> hashed_sign;    // by device session
  std::map<std::uint32_t, HashedOperation> hashed_verify;  // by device session
};

// The device's slot: its token, found by the token serial the device keeps in
// p11.token; nothing when the device's token was never initialised.
std::optional<CK_SLOT_ID> device_slot(const StateStore &store, Device &device);

// Takes a fresh uninitialised token for the device and remembers it as the
// device's own once C_InitToken succeeded there. Returns C_InitToken's result.
CK_RV init_new_token(StateStore &store, Device &device, std::span<const std::uint8_t> pin,
                     std::span<const std::uint8_t, 32> label);

}  // namespace hexra::sim::p11
