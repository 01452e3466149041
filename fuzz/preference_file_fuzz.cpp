// The serial preference file parser: any bytes, fed whole or in pieces, give
// the same entries, none longer than a line may be.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "preference_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  const hexra::PreferenceList whole = hexra::parse_preference_file(bytes);

  hexra::PreferenceParser pieces;
  const std::size_t step = size > 0 ? (data[0] % 7) + 1 : 1;
  for (std::size_t off = 0;
       off < size && pieces.feed(bytes.subspan(off, std::min(step, size - off))); off += step) {
  }
  pieces.finish();

  if (whole.size() != pieces.list().size() || whole.size() > hexra::kPreferenceMaxEntries) {
    std::abort();
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i].view() != pieces.list()[i].view()) std::abort();
    if (whole[i].length == 0 || whole[i].length >= hexra::kPreferenceLineLimit) std::abort();
  }
  return 0;
}
