/*
 * Decodes one CBOR item by recursive descent into a CborValue tree. cbor_decode() checks the start
 * offset and runs a Reader, whose single cursor moves forward through the buffer as item() calls
 * itself for array elements, map keys and map values. Malformed input ends the decoding with a
 * CborError, so no partial tree is returned.
 */
#include "client/cbor_reader.h"

#include "client/text.h"

namespace hexra::client {
namespace {

// The certificate body is one flat map; the bound keeps a hostile input from
// recursing without end.
constexpr int kMaxDepth = 4;

class Reader {
 public:
  Reader(std::span<const std::uint8_t> buf, std::size_t off) : buf_(buf), off_(off) {}

  CborValue item(int depth) {
    // The outermost item has depth 0, so an item at depth 4 is still read and one at depth 5
    // throws.
    if (depth > kMaxDepth) throw CborError("cbor nesting too deep");
    const std::uint8_t initial = byte();
    const unsigned major = initial >> 5, info = initial & 0x1Fu;
    std::uint64_t arg = info;
    // Values 28 to 31 must be refused before the shift below; 31 is the indefinite-length form.
    if (info >= 28) throw CborError("bad cbor additional-info");
    // Info 24 to 27 means 1, 2, 4 or 8 argument bytes follow: 0x19 0x01 0x00 has info 25, reads
    // two bytes and gives 256.
    if (info >= 24) arg = be(std::size_t{1} << (info - 24));
    switch (major) {
      case 0: return {arg};
      case 2: {
        const auto s = take(arg);
        return {std::vector<std::uint8_t>(s.begin(), s.end())};
      }
      case 3: {
        const auto s = take(arg);
        if (!is_strict_utf8(s)) throw CborError("cbor text string is not valid UTF-8");
        return {std::string(s.begin(), s.end())};
      }
      case 4: {
        auto arr = std::make_shared<CborArray>();
        // A huge count cannot loop for long, because each element consumes at least one byte or
        // throws.
        for (std::uint64_t i = 0; i < arg; ++i) arr->push_back(item(depth + 1));
        return {arr};
      }
      case 5: {
        auto map = std::make_shared<CborMap>();
        for (std::uint64_t i = 0; i < arg; ++i) {
          CborValue key = item(depth + 1);
          CborValue value = item(depth + 1);
          bool replaced = false;
          // A repeated integer or string key keeps its first position but takes the later value:
          // {1: 5, 1: 7} becomes {1: 7}.
          for (auto &[k, v] : *map) {
            if (k.v == key.v) {
              v = std::move(value);
              replaced = true;
              break;
            }
          }
          if (!replaced) map->emplace_back(std::move(key), std::move(value));
        }
        return {map};
      }
      default: throw CborError("unsupported cbor major type " + std::to_string(major));
    }
  }

  std::size_t offset() const { return off_; }

 private:
  std::uint8_t byte() {
    if (off_ >= buf_.size()) throw CborError("cbor input ends early");
    return buf_[off_++];
  }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  std::span<const std::uint8_t> take(std::uint64_t n) {
    // Comparing with the remaining bytes avoids the overflow that off_ + n could have; off_ never
    // passes the buffer's size, so the subtraction cannot wrap.
    if (n > buf_.size() - off_) throw CborError("cbor string runs past the end");
    const auto s = buf_.subspan(off_, static_cast<std::size_t>(n));
    off_ += static_cast<std::size_t>(n);
    return s;
  }

  std::span<const std::uint8_t> buf_;
  std::size_t off_;
};

}  // namespace

const CborValue *CborValue::find(std::uint64_t key) const {
  const auto *map = std::get_if<std::shared_ptr<CborMap>>(&v);
  if (map == nullptr) return nullptr;
  // Keys of other types are skipped. The result points into the map, so it is valid only while
  // that map lives unchanged.
  for (const auto &[k, value] : **map) {
    const auto *kv = std::get_if<std::uint64_t>(&k.v);
    if (kv != nullptr && *kv == key) return &value;
  }
  return nullptr;
}

std::pair<CborValue, std::size_t> cbor_decode(std::span<const std::uint8_t> buf,
                                              std::size_t offset) {
  if (offset > buf.size()) throw CborError("cbor input ends early");
  Reader r(buf, offset);
  CborValue v = r.item(0);
  return {std::move(v), r.offset()};
}

}  // namespace hexra::client
