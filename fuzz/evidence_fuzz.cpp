// The two parsers of device-signed records over arbitrary bytes: the evidence
// v3 record and the application-key certificate. Results must describe the
// caller's buffer only; the input is copied into a buffer of exactly its size
// so the sanitizers see any read past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hexra/tolk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto buf = std::make_unique<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(buf.get(), data, size);
  const std::uint8_t *end = buf.get() + size;
  const auto len = static_cast<std::uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);

  EvidenceInfoT ev;
  if (hexra_tolk_evidence_parse_v3(buf.get(), len, &ev) == SUCCESS) {
    if (size < EV3_FIXED_LEN || size > EV_MAX_LEN) std::abort();
    if (ev.payload_info != buf.get() + EV3_FIXED_LEN) std::abort();
    if (ev.payload_info + ev.payload_info_len != end) std::abort();
    if (ev.up_policy < UP_POLICY_DIRECT || ev.up_policy > UP_POLICY_NONE) std::abort();
  }

  AskCertT cert;
  if (hexra_tolk_ask_cert_parse(buf.get(), len, &cert) == SUCCESS) {
    if (cert.body != buf.get() || cert.sig != buf.get() + cert.body_len) std::abort();
    if (cert.sig + 2 * SIG_LEN != end) std::abort();
    if (std::memchr(cert.label, 0, sizeof cert.label) == nullptr) std::abort();
    if (cert.has_user_info > 1) std::abort();
  }
  return 0;
}
