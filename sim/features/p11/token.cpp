/*
 * Loads the PKCS#11 library once per process and ties each device to one of its tokens by serial
 * number. device_slot answers from the slot cached in Device, or else reads the serial from
 * p11.token and searches the library's slots for it. init_new_token claims an uninitialised slot,
 * then fills both that file and the cache. Both reach the library through token_library, whose
 * first call writes the configuration and throws if loading fails. HandleTable stands apart and
 * keeps two mirrored maps between device handles and library handles.
 */
#include "features/p11/token.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace hexra::sim::p11 {

namespace {

#ifndef HEXRA_SOFTHSM_LIBRARY
#define HEXRA_SOFTHSM_LIBRARY "/usr/lib/softhsm/libsofthsm2.so"
#endif

constexpr const char *kTokenFile = "p11.token";
constexpr std::size_t kSerialSize = 16;

// The serial field has no terminating zero, so its length is given explicitly.
std::string token_serial(const CK_TOKEN_INFO &info) {
  return std::string(reinterpret_cast<const char *>(info.serialNumber), kSerialSize);
}

std::vector<CK_SLOT_ID> all_slots(CK_FUNCTION_LIST &token) {
  // Listing the slots also makes the library add a fresh uninitialised token
  // once every token it has is initialised.
  CK_ULONG count = 0;
  if (token.C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) {
    throw std::runtime_error("the token library lists no slots");
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (token.C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) {
    throw std::runtime_error("the token library lists no slots");
  }
  // The second call may report fewer slots than the first, so the surplus entries are cut off.
  slots.resize(count);
  return slots;
}

CK_FUNCTION_LIST *load(const StateStore &store) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(store.dir()).parent_path() / "p11";
  fs::create_directories(root / "tokens");
  fs::path conf = root / "softhsm2.conf";
  {
    // The enclosing block closes the stream, which flushes the file to disk before C_Initialize
    // reads it.
    std::ofstream out(conf, std::ios::trunc);
    out << "directories.tokendir = " << (root / "tokens").string() << "\n"
        << "objectstore.backend = file\n"
        << "log.level = ERROR\n"
        << "slots.removable = false\n";
    if (!out) {
      throw std::runtime_error("cannot write " + conf.string());
    }
  }
  // The library reads its configuration once, when it is initialised.
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  // The library is not closed again, because the returned function list points into it.
  void *library = dlopen(HEXRA_SOFTHSM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw std::runtime_error(std::string("cannot load the token library: ") + dlerror());
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST *list = nullptr;
  if (get_list == nullptr || get_list(&list) != CKR_OK || list == nullptr) {
    throw std::runtime_error("the token library has no function list");
  }
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = list->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    throw std::runtime_error("the token library does not initialise: " + std::to_string(rv));
  }
  return list;
}

}  // namespace

CK_FUNCTION_LIST &token_library(const StateStore &store) {
  // Only the first successful call uses its store; later calls get the same list whatever store
  // they pass. If load throws, the next call tries again.
  static CK_FUNCTION_LIST *list = load(store);
  return *list;
}

std::uint32_t HandleTable::issue(CK_ULONG inner) {
  // The same library handle keeps one device handle until it is dropped, even when the table is
  // full.
  if (auto known = outer_.find(inner); known != outer_.end()) {
    return known->second;
  }
  if (inner_.size() >= kRoom) {
    return kNoRoom;
  }
  // Skips the reserved values and, after the counter wraps, handles still in use: 254 is followed
  // by 256. The room limit guarantees that a free number exists.
  while (next_ == 0 || next_ == kNoRoom || inner_.contains(next_)) {
    ++next_;
  }
  std::uint32_t handle = next_++;
  inner_[handle] = inner;
  outer_[inner] = handle;
  return handle;
}

std::optional<CK_ULONG> HandleTable::find(std::uint32_t handle) const {
  auto at = inner_.find(handle);
  if (at == inner_.end()) {
    return std::nullopt;
  }
  return at->second;
}

void HandleTable::drop(std::uint32_t handle) {
  auto at = inner_.find(handle);
  if (at != inner_.end()) {
    // The outer_ entry goes first, since its key is read through the iterator that the next line
    // invalidates. An unknown handle is ignored.
    outer_.erase(at->second);
    inner_.erase(at);
  }
}

// next_ is kept, so numbers handed out before the clear are not issued again straight away.
void HandleTable::clear() {
  inner_.clear();
  outer_.clear();
}

std::optional<CK_SLOT_ID> device_slot(const StateStore &store, Device &device) {
  if (device.slot) {
    return device.slot;
  }
  std::optional<std::string> serial = store.read(kTokenFile);
  if (!serial || serial->size() != kSerialSize) {
    return std::nullopt;
  }
  CK_FUNCTION_LIST &token = token_library(store);
  for (CK_SLOT_ID slot : all_slots(token)) {
    CK_TOKEN_INFO info{};
    if (token.C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
        token_serial(info) == *serial) {
      device.slot = slot;
      return slot;
    }
  }
  // A miss is not cached, so the next call searches again.
  return std::nullopt;
}

CK_RV init_new_token(StateStore &store, Device &device, std::span<const std::uint8_t> pin,
                     std::span<const std::uint8_t, 32> label) {
  CK_FUNCTION_LIST &token = token_library(store);
  for (CK_SLOT_ID slot : all_slots(token)) {
    CK_TOKEN_INFO info{};
    if (token.C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED)) {
      continue;
    }
    CK_RV rv = token.C_InitToken(slot, const_cast<std::uint8_t *>(pin.data()), pin.size(),
                                 const_cast<std::uint8_t *>(label.data()));
    if (rv != CKR_OK) {
      return rv;
    }
    // The serial is read anew, because the info fetched above describes the slot before it was
    // initialised.
    if (token.C_GetTokenInfo(slot, &info) != CKR_OK) {
      return CKR_DEVICE_ERROR;
    }
    // The file is written before the slot is cached; without it the token could not be found again
    // in a later process.
    store.write(kTokenFile, token_serial(info));
    device.slot = slot;
    return CKR_OK;
  }
  return CKR_DEVICE_MEMORY;
}

}  // namespace hexra::sim::p11
