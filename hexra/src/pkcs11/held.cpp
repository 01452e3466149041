#include "held.h"

#include <cstring>

namespace hexra::p11 {
namespace {

struct Record {
  bool held = false;
  HeldOwner owner{};
  CK_ULONG length = 0;
  CK_RV result = CKR_OK;
  std::uint8_t bytes[kAreaMax];
};

Record &record(Held kind) noexcept {
  static Record records[static_cast<unsigned>(Held::count_)];
  return records[static_cast<unsigned>(kind)];
}

}  // namespace

void drop_held(Held kind) noexcept {
  Record &r = record(kind);
  wipe(r.bytes, r.length);
  r.held = false;
  r.length = 0;
}

bool answer_from_held(Held kind, const HeldOwner &owner, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                      CK_RV &rv) noexcept {
  Record &r = record(kind);
  if (!r.held || r.owner != owner) return false;
  if (out == nullptr) {
    *out_len = r.length;
    rv = CKR_OK;
  } else if (*out_len < r.length) {
    *out_len = r.length;
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(out, r.bytes, r.length);
    *out_len = r.length;
    rv = r.result;
    drop_held(kind);
  }
  return true;
}

CK_RV deliver(Held kind, const HeldOwner &owner, const std::uint8_t *bytes, CK_ULONG length,
              CK_BYTE_PTR out, CK_ULONG_PTR out_len) noexcept {
  drop_held(kind);
  if (length > kAreaMax) return CKR_DEVICE_ERROR;
  if (out != nullptr && *out_len >= length) {
    std::memcpy(out, bytes, length);
    *out_len = length;
    return CKR_OK;
  }
  Record &r = record(kind);
  r.held = true;
  r.owner = owner;
  r.length = length;
  r.result = CKR_OK;
  std::memcpy(r.bytes, bytes, length);
  *out_len = length;
  return out != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

}  // namespace hexra::p11
