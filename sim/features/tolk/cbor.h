// The TOLK engine's own CBOR: a writer for reply maps (and for the byte
// strings the device MACs and signs) and a strict reader for request maps.
// Only what the protocol uses: unsigned integers, byte and text strings,
// arrays and maps of definite length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::sim::tolk::cbor {

using Bytes = std::vector<std::uint8_t>;

// Shortest-form heads, definite lengths.
class Writer {
 public:
  Writer &uint(std::uint64_t value);
  Writer &bytes(std::span<const std::uint8_t> data);
  Writer &text(std::string_view text);
  Writer &array(std::uint64_t count);
  Writer &map(std::uint64_t pairs);
  // Bytes that already are encoded items.
  Writer &raw(std::span<const std::uint8_t> encoded);

  const Bytes &out() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void head(unsigned major, std::uint64_t value);
  Bytes out_;
};

// A map with unsigned-integer keys, written in the order the pairs are added;
// the pair count is known once done() is called.
class MapWriter {
 public:
  MapWriter &uint(std::uint64_t key, std::uint64_t value);
  MapWriter &bytes(std::uint64_t key, std::span<const std::uint8_t> data);
  MapWriter &text(std::uint64_t key, std::string_view text);
  // key, then `encoded` (one item already encoded) as it is.
  MapWriter &raw(std::uint64_t key, std::span<const std::uint8_t> encoded);
  Bytes done() const;

 private:
  Writer body_;
  std::uint64_t pairs_ = 0;
};

enum class Kind { kUint, kBytes, kText, kArray, kMap };

// One value of a request map. Strings: `content` is the string; containers:
// `count` elements (or pairs), `content` is the whole encoded item.
struct Item {
  Kind kind = Kind::kUint;
  std::uint64_t value = 0;
  std::span<const std::uint8_t> content;
};

// A request map read strictly: exactly one map filling the whole input, keys
// unsigned and unique, values of the kinds above nested at most 4 deep.
// Anything else (negative integers, tags, floats, simple values, indefinite
// lengths, truncation, trailing bytes) makes parse() return nothing.
class Map {
 public:
  static std::optional<Map> parse(std::span<const std::uint8_t> input);

  const Item *find(std::uint64_t key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t key;
    Item item;
  };
  std::vector<Entry> entries_;
};

}  // namespace hexra::sim::tolk::cbor
