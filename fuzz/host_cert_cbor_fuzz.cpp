// The host's CBOR decoder for key-certificate bodies: any bytes either decode
// or fail with a CborError, never read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "cert_cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size);  // exactly sized, so overreads show
  if (size > 0) std::memcpy(copy.get(), data, size);
  try {
    const auto [value, end] = hexra::host::cbor_decode(std::span(copy.get(), size));
    if (end > size) std::abort();
    (void)value.find(3);
  } catch (const hexra::host::CborError &) {
  }
  return 0;
}
