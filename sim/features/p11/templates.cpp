// Attribute templates: the records of a request's template area read into a
// CK_ATTRIBUTE array.
#include <algorithm>
#include <iterator>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

// The attribute types whose CK_ULONG values go out as 4 bytes.
constexpr CK_ATTRIBUTE_TYPE kNarrowed[] = {
    CKA_CLASS,
    CKA_KEY_TYPE,
    CKA_VALUE_LEN,
    CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
};

}  // namespace

// A type missing from kNarrowed keeps its value bytes exactly as they were sent.
bool narrowed(CK_ATTRIBUTE_TYPE type) {
  return std::find(std::begin(kNarrowed), std::end(kNarrowed), type) != std::end(kNarrowed);
}

// Walks count records of type, length and value, the numbers little-endian. The attributes point
// into the buffers held by t.values, so those must live as long as the attributes are used.
Template template_at(std::span<const std::uint8_t> area, std::uint32_t count, std::size_t *used) {
  Template t;
  t.values.reserve(count);
  std::size_t at = 0;
  auto u32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(area[i]) | static_cast<std::uint32_t>(area[i + 1]) << 8 |
           static_cast<std::uint32_t>(area[i + 2]) << 16 |
           static_cast<std::uint32_t>(area[i + 3]) << 24;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    // The position never passes the end of the area, so this subtraction cannot wrap. Comparing
    // against what is left also avoids overflow from a huge length.
    if (area.size() - at < wire::record::value) {
      throw Refusal{CKR_TEMPLATE_INCONSISTENT};
    }
    CK_ATTRIBUTE_TYPE type = u32(at + wire::record::type);
    std::uint32_t length = u32(at + wire::record::length);
    at += wire::record::value;
    if (area.size() - at < length) {
      throw Refusal{CKR_TEMPLATE_INCONSISTENT};
    }
    Bytes value(area.begin() + static_cast<std::ptrdiff_t>(at),
                area.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    // Appending zero bytes widens a little-endian number: 03 00 00 00 becomes 03 followed by seven
    // zeros where CK_ULONG has 8 bytes. Other lengths pass unchanged.
    if (narrowed(type) && value.size() == wire::kWordSize) {
      value.resize(sizeof(CK_ULONG), 0);
    }
    t.values.push_back(std::move(value));
    // The pointer is taken after the move, from the stored value; an empty value becomes a null
    // pointer with length 0.
    t.attributes.push_back(
        {type, t.values.back().empty() ? nullptr : t.values.back().data(), t.values.back().size()});
  }
  if (used != nullptr) {
    *used = at;
  }
  return t;
}

std::span<const std::uint8_t> records_at(const Fields &fields, std::size_t offset,
                                         std::uint32_t length) {
  if (length > wire::kAreaMax) {
    throw Refusal{CKR_TEMPLATE_INCONSISTENT};
  }
  return fields.bytes(offset, length);
}

}  // namespace hexra::sim::p11
