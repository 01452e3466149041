// Application-key certificates as the host and the tools read them: any bytes
// either parse or fail with a KeyCertError (the CBOR decoder with a
// CborError), never read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "client/cbor_reader.h"
#include "client/key_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);  // exactly sized, so overreads show
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::span<const std::uint8_t> in(copy.get(), size);
  try {
    const auto [value, end] = hexra::client::cbor_decode(in);
    if (end > size) std::abort();
    (void)value.find(3);
  } catch (const hexra::client::CborError &) {
  }
  try {
    const auto cert = hexra::client::parse_key_certificate(in);
    if (cert.public_key.size() != 65 || cert.signature.size() != 64) std::abort();
    (void)hexra::client::bound_did(cert);
  } catch (const hexra::client::KeyCertError &) {
  }
  return 0;
}
