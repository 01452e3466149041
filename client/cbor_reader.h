// The small CBOR decoder of application-key certificate bodies: unsigned
// integers, byte and text strings (strict UTF-8), arrays and maps, nested at
// most four deep. Anything else fails with a CborError naming what was wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hexra::client {

class CborError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CborValue;
using CborArray = std::vector<CborValue>;
using CborMap = std::vector<std::pair<CborValue, CborValue>>;  // message order, keys unique

struct CborValue {
  CborValue() : v(std::uint64_t{0}) {}
  template <typename T>
  CborValue(T value) : v(std::move(value)) {}  // NOLINT: converts like the variant it holds

  std::variant<std::uint64_t, std::vector<std::uint8_t>, std::string, std::shared_ptr<CborArray>,
               std::shared_ptr<CborMap>>
      v;

  // The value under unsigned-integer key `key` of a map; null when this is
  // not a map or the key is absent.
  const CborValue *find(std::uint64_t key) const;
};

// Decodes one item at `offset`; returns it and the offset after it. Bytes
// after the item are not looked at.
std::pair<CborValue, std::size_t> cbor_decode(std::span<const std::uint8_t> buf,
                                              std::size_t offset = 0);

}  // namespace hexra::client
