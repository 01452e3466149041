/*
 * Keeps device outputs that a caller has not yet taken, in one process-wide list searched by kind
 * and session. deliver either copies an output straight to the caller or appends a record, and
 * answer_from_held serves later calls from that record until a copy succeeds and removes it.
 * Records are wiped before they are erased. Nothing here takes a lock itself.
 */
#include "held.h"

#include <cstring>
#include <vector>

namespace hexra::p11 {
namespace {

struct Record {
  Held kind;
  HeldOwner owner;
  std::vector<std::uint8_t> bytes;
};

// At most this many outputs wait at once; past it the oldest is dropped (an
// application that asks for lengths in more sessions than this at the same
// time gets a second request for the oldest one).
constexpr std::size_t kMaxHeld = 64;

std::vector<Record> &records() noexcept {
  static std::vector<Record> held;
  return held;
}

void wipe_record(Record &r) noexcept {
  if (!r.bytes.empty()) wipe(r.bytes.data(), r.bytes.size());
}

template <class Match>
void drop_if(Match &&match) noexcept {
  auto &held = records();
  for (auto it = held.begin(); it != held.end();) {
    if (match(*it)) {
      wipe_record(*it);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
}

Record *find(Held kind, CK_SESSION_HANDLE session) noexcept {
  for (Record &r : records()) {
    if (r.kind == kind && r.owner[0] == session) return &r;
  }
  return nullptr;
}

}  // namespace

void drop_held(Held kind, CK_SESSION_HANDLE session) noexcept {
  drop_if([&](const Record &r) { return r.kind == kind && r.owner[0] == session; });
}

void drop_session_outputs(CK_SESSION_HANDLE session) noexcept {
  drop_if([&](const Record &r) { return r.owner[0] == session; });
}

void drop_all_outputs() noexcept {
  drop_if([](const Record &) { return true; });
}

bool answer_from_held(Held kind, const HeldOwner &owner, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                      CK_RV &rv) noexcept {
  Record *r = find(kind, owner[0]);
  // The session has an output of this kind, but for another mechanism or key. It is not handed
  // out; the next deliver for this kind and session replaces it.
  if (r == nullptr || r->owner != owner) return false;
  const auto length = static_cast<CK_ULONG>(r->bytes.size());
  if (out == nullptr) {
    *out_len = length;
    rv = CKR_OK;
  } else if (*out_len < length) {
    *out_len = length;
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    if (length != 0) std::memcpy(out, r->bytes.data(), length);
    *out_len = length;
    rv = CKR_OK;
    // Frees the record, so r must not be used after this line. The two branches above keep it, so
    // the caller can come back with a larger buffer.
    drop_held(kind, owner[0]);
  }
  return true;
}

CK_RV deliver(Held kind, const HeldOwner &owner, const std::uint8_t *bytes, CK_ULONG length,
              CK_BYTE_PTR out, CK_ULONG_PTR out_len) noexcept {
  // Dropping first keeps at most one record per kind and session, which find relies on when it
  // returns the first match.
  drop_held(kind, owner[0]);
  if (length > kAreaMax) return CKR_DEVICE_ERROR;
  if (out != nullptr && *out_len >= length) {
    if (length != 0) std::memcpy(out, bytes, length);
    *out_len = length;
    return CKR_OK;
  }
  try {
    auto &held = records();
    // New records go to the back, so the front is the oldest.
    if (held.size() >= kMaxHeld) {
      wipe_record(held.front());
      held.erase(held.begin());
    }
    held.push_back(Record{kind, owner, std::vector<std::uint8_t>(bytes, bytes + length)});
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
  *out_len = length;
  // For a 70-byte output, a null buffer gives length 70 with CKR_OK, and a 64-byte buffer gives
  // length 70 with CKR_BUFFER_TOO_SMALL.
  return out != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

}  // namespace hexra::p11
