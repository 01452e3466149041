// Evidence v3 record: decodes the fixed big-endian layout and refuses records
// whose verification and presence fields contradict each other.
//
//   0 magic "TOLK-EV3" | 8 auth_mode | 9 up_policy | 10 session_id[16]
//   26 session_sequence | 30 uv_age_ms | 34 uv_window_ms | 38 up_age_ms
//   42 up_window_ms | 46 sign_counter | 50 ask_pub_hash[32]
//   82 payload_hash[32] | 114 payload info (0-64 bytes)
#include <cstdint>
#include <cstring>

#include "hexra/tolk.h"

namespace {

// The array holds eight characters and no terminating zero, so sizeof gives exactly the length to
// compare.
constexpr std::uint8_t kMagic[8] = {'T', 'O', 'L', 'K', '-', 'E', 'V', '3'};

// Puts the first byte highest whatever the host's byte order: 00 00 01 2C gives 300. The bytes are
// widened before the shift because a promoted int could not hold 0x80 << 24.
std::uint32_t be32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// True when the 16 bytes at p (a session id) are all zero.
bool bytes_all_zero(const std::uint8_t *p) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < SESSION_ID_LEN; ++i) acc = static_cast<std::uint8_t>(acc | p[i]);
  return acc == 0;
}

bool verification_consistent(const EvidenceInfoT &ev) {
  switch (ev.auth_mode & AUTH_UV_MASK) {
    case AUTH_UV_DIRECT:  // single-shot: no session, no window
      return ev.session_sequence == 0 && ev.uv_age_ms == 0 && ev.uv_window_ms == 0 &&
             bytes_all_zero(ev.session_id);
    case AUTH_UV_SESSION:
      // The age may equal the window: with a 60000 ms window, 60000 passes and 60001 is refused.
      return ev.session_sequence != 0 && ev.uv_window_ms != 0 && ev.uv_age_ms <= ev.uv_window_ms;
    default: return false;
  }
}

bool presence_consistent(const EvidenceInfoT &ev) {
  const unsigned mode = ev.auth_mode & AUTH_UP_MASK;
  switch (ev.up_policy) {
    case UP_POLICY_CACHED:
      if (ev.up_window_ms == 0) return false;
      // Under the cached policy a fresh confirmation is also accepted, but then its age must be 0.
      // With a 5000 ms window, cached mode passes at age 1200 and direct mode does not.
      return (mode == AUTH_UP_DIRECT && ev.up_age_ms == 0) ||
             (mode == AUTH_UP_CACHED && ev.up_age_ms <= ev.up_window_ms);
    case UP_POLICY_DIRECT:
      return ev.up_window_ms == 0 && mode == AUTH_UP_DIRECT && ev.up_age_ms == 0;
    case UP_POLICY_NONE:
      // With no presence asked for, the age must hold the marker value; an age of 0 is refused, as
      // it would read as a fresh confirmation.
      return ev.up_window_ms == 0 && mode == AUTH_UP_NONE && ev.up_age_ms == AGE_NOT_APPLICABLE;
    default: return false;
  }
}

}  // namespace

extern "C" vorn_status_t hexra_tolk_evidence_parse_v3(const uint8_t *evidence, uint32_t len,
                                                      EvidenceInfoT *info) {
  // The length is tested before memcmp, so the magic and the fixed offsets below are read only
  // from a record long enough to hold them.
  if (evidence == nullptr || info == nullptr || len < EV3_FIXED_LEN || len > EV_MAX_LEN ||
      std::memcmp(evidence, kMagic, sizeof kMagic) != 0) {
    return E_INVALID;
  }
  std::memset(info, 0, sizeof *info);
  info->auth_mode = evidence[8];
  info->up_policy = evidence[9];
  std::memcpy(info->session_id, evidence + 10, SESSION_ID_LEN);
  info->session_sequence = be32(evidence + 26);
  info->uv_age_ms = be32(evidence + 30);
  info->uv_window_ms = be32(evidence + 34);
  info->up_age_ms = be32(evidence + 38);
  info->up_window_ms = be32(evidence + 42);
  info->sign_counter = be32(evidence + 46);
  std::memcpy(info->ask_pub_hash, evidence + 50, sizeof info->ask_pub_hash);
  std::memcpy(info->payload_hash, evidence + 82, sizeof info->payload_hash);
  // This points into the caller's buffer, which must outlive `info`. A record of exactly the fixed
  // length gives length 0 and a pointer one past its end.
  info->payload_info = evidence + EV3_FIXED_LEN;
  info->payload_info_len = len - EV3_FIXED_LEN;

  // The checks run on the filled record, so after E_INVALID from here on `info` holds the refused
  // values and must not be used.
  if (info->up_policy < UP_POLICY_DIRECT || info->up_policy > UP_POLICY_NONE) return E_INVALID;
  if (!verification_consistent(*info)) return E_INVALID;
  if (!presence_consistent(*info)) return E_INVALID;
  return SUCCESS;
}
