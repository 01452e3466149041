/*
 * Encodes and decodes the small part of CBOR that the engine exchanges. On the writing side,
 * Writer appends items to a byte buffer, and MapWriter counts pairs while collecting them so that
 * done() can put the map head in front. On the reading side, Map::parse drives a Cursor over the
 * input, taking the outer map head first and then key and value items until the input is used up.
 * Parsed items are views into the caller's input, which must therefore outlive the Map.
 */
#include "features/tolk/cbor.h"

namespace hexra::sim::tolk::cbor {

// ---- writer ----------------------------------------------------------------

void Writer::head(unsigned major, std::uint64_t value) {
  // The major type fills the top three bits and the low five hold the value or the code for its
  // width. For an unsigned 500 the bytes are 19 01 F4: code 25, then two bytes, highest first.
  auto first = static_cast<std::uint8_t>(major << 5);
  int size = 0;
  if (value <= 23) {
    out_.push_back(static_cast<std::uint8_t>(first | value));
    return;
  }
  if (value <= 0xFF) {
    out_.push_back(static_cast<std::uint8_t>(first | 24));
    size = 1;
  } else if (value <= 0xFFFF) {
    out_.push_back(static_cast<std::uint8_t>(first | 25));
    size = 2;
  } else if (value <= 0xFFFFFFFF) {
    out_.push_back(static_cast<std::uint8_t>(first | 26));
    size = 4;
  } else {
    out_.push_back(static_cast<std::uint8_t>(first | 27));
    size = 8;
  }
  for (int i = size - 1; i >= 0; --i) {
    out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

Writer &Writer::uint(std::uint64_t value) {
  head(0, value);
  return *this;
}

Writer &Writer::bytes(std::span<const std::uint8_t> data) {
  head(2, data.size());
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}

Writer &Writer::text(std::string_view text) {
  head(3, text.size());
  out_.insert(out_.end(), text.begin(), text.end());
  return *this;
}

// No head is added, so the caller must count these items in the enclosing array or map.
Writer &Writer::raw(std::span<const std::uint8_t> encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
  return *this;
}

// Writes only the head; the caller must follow it with exactly count items, or twice the number of
// pairs after map().
Writer &Writer::array(std::uint64_t count) {
  head(4, count);
  return *this;
}

Writer &Writer::map(std::uint64_t pairs) {
  head(5, pairs);
  return *this;
}

MapWriter &MapWriter::uint(std::uint64_t key, std::uint64_t value) {
  body_.uint(key).uint(value);
  ++pairs_;
  return *this;
}

MapWriter &MapWriter::bytes(std::uint64_t key, std::span<const std::uint8_t> data) {
  body_.uint(key).bytes(data);
  ++pairs_;
  return *this;
}

MapWriter &MapWriter::text(std::uint64_t key, std::string_view text) {
  body_.uint(key).text(text);
  ++pairs_;
  return *this;
}

MapWriter &MapWriter::raw(std::uint64_t key, std::span<const std::uint8_t> encoded) {
  body_.uint(key).raw(encoded);
  ++pairs_;
  return *this;
}

// Leaves the body untouched, so it can be called again, also after more pairs are added. Duplicate
// keys are not checked here, though Map::parse would reject them.
Bytes MapWriter::done() const {
  Writer head;
  head.map(pairs_);
  Bytes out = head.take();
  out.insert(out.end(), body_.out().begin(), body_.out().end());
  return out;
}

// ---- reader ----------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 4;

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> input) : input_(input) {}
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == input_.size(); }

  // One item; nested items are checked and skipped.
  bool item(Item &out, int depth) {
    // Values of the request map start at depth 0, so an item at depth 5 is refused. After any
    // failure the position may stand inside an item, and the cursor must not be used further.
    if (depth > kMaxDepth || at_end()) {
      return false;
    }
    std::size_t start = pos_;
    std::uint8_t first = input_[pos_++];
    unsigned major = first >> 5;
    std::uint64_t arg = 0;
    if (!argument(first & 0x1Fu, arg)) {
      return false;
    }
    switch (major) {
      case 0: out = {Kind::kUint, arg, {}}; return true;
      case 2:
      case 3:
        // The length is checked as 64 bits against what is left, so the narrowing to size_t below
        // loses nothing.
        if (arg > input_.size() - pos_) {
          return false;
        }
        out = {major == 2 ? Kind::kBytes : Kind::kText, 0,
               input_.subspan(pos_, static_cast<std::size_t>(arg))};
        pos_ += static_cast<std::size_t>(arg);
        return true;
      case 4:
      case 5: {
        // Every element takes at least one byte: bounds the loop.
        std::uint64_t items = major == 4 ? arg : 2 * arg;
        // The test on arg alone is needed because 2 * arg can wrap: 2^63 pairs would give items =
        // 0 and pass the second test.
        if (arg > input_.size() || items > input_.size() - pos_) {
          return false;
        }
        Item inner;
        for (std::uint64_t i = 0; i < items; ++i) {
          if (!item(inner, depth + 1)) {
            return false;
          }
        }
        // The view begins at the container's own head, so it can be handed on as one complete
        // encoded item.
        out = {major == 4 ? Kind::kArray : Kind::kMap, arg, input_.subspan(start, pos_ - start)};
        return true;
      }
      default:  // negative integers, tags, simple values and floats
        return false;
    }
  }

  // Reads the head alone, leaving the pairs to parse(), which needs each key and value separately.
  bool map_head(std::uint64_t &pairs) {
    if (at_end()) {
      return false;
    }
    std::uint8_t first = input_[pos_++];
    return (first >> 5) == 5 && argument(first & 0x1Fu, pairs);
  }

 private:
  bool argument(unsigned info, std::uint64_t &arg) {
    if (info <= 23) {
      arg = info;
      return true;
    }
    if (info > 27) {  // reserved, or indefinite length
      return false;
    }
    // Codes 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes. The shortest form is not demanded: 18 05
    // reads as 5.
    std::size_t size = std::size_t{1} << (info - 24);
    if (size > input_.size() - pos_) {
      return false;
    }
    arg = 0;
    for (std::size_t i = 0; i < size; ++i) {
      arg = (arg << 8) | input_[pos_++];
    }
    return true;
  }

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Map> Map::parse(std::span<const std::uint8_t> input) {
  Cursor cursor(input);
  std::uint64_t pairs = 0;
  // Each pair takes at least two bytes, so a count above the input size cannot be genuine and is
  // refused before the loop.
  if (!cursor.map_head(pairs) || pairs > input.size()) {
    return std::nullopt;
  }
  Map map;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    Item key;
    Item value;
    // The order of these tests matters: the key must be read and known to be unsigned before the
    // value is taken and the key is looked up for duplicates.
    if (!cursor.item(key, 0) || key.kind != Kind::kUint || !cursor.item(value, 0) ||
        map.find(key.value) != nullptr) {
      return std::nullopt;
    }
    map.entries_.push_back({key.value, value});
  }
  if (!cursor.at_end()) {
    return std::nullopt;
  }
  return map;
}

// Returns null for an absent key; otherwise the pointer leads into entries_ and is valid only as
// long as this Map.
const Item *Map::find(std::uint64_t key) const {
  for (const Entry &entry : entries_) {
    if (entry.key == key) {
      return &entry.item;
    }
  }
  return nullptr;
}

}  // namespace hexra::sim::tolk::cbor
