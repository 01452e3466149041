/*
 * Keeps a small fixed table of operations whose exchange failed, each noted by feature and
 * session. mark_unsettled adds a note, and init_settled consumes it through take_unsettled,
 * calling end_leftover if the device still reports an active operation.
 */
#include "unsettled.h"

#include <array>

#include "forwarding.h"

namespace hexra::p11 {

namespace {

struct Entry {
  std::uint8_t feature = 0;  // 0: free
  CK_SESSION_HANDLE session = 0;
};

// A few at a time in practice; when full, the oldest note is overwritten.
std::array<Entry, 32> g_entries;
std::size_t g_next = 0;

bool operation_feature(std::uint8_t feature) noexcept {
  // Relies on the operation features being numbered consecutively from kSign to kDigest.
  return feature >= kSign && feature <= kDigest;
}

}  // namespace

void mark_unsettled(std::uint8_t feature, CK_SESSION_HANDLE session) noexcept {
  if (!operation_feature(feature)) return;
  for (const Entry &e : g_entries) {
    // One note per pair: take_unsettled clears only the first match, so a duplicate would outlive
    // it.
    if (e.feature == feature && e.session == session) return;
  }
  g_entries[g_next] = {feature, session};
  g_next = (g_next + 1) % g_entries.size();
}

bool take_unsettled(std::uint8_t feature, CK_SESSION_HANDLE session) noexcept {
  for (Entry &e : g_entries) {
    if (e.feature == feature && e.session == session) {
      e = {};
      return true;
    }
  }
  return false;
}

void end_leftover(std::uint8_t feature, CK_SESSION_HANDLE session) noexcept {
  const Call call = feature == kVerify ? kVerifyCall : single_call(feature);
  std::uint8_t *frame = nullptr;
  send(call, frame, [&](std::uint8_t *f) { put_u32(f, kSessionArg, session); });
}

}  // namespace hexra::p11
