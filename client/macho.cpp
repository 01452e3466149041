/*
 * Reads the CPU types out of a Mach-O header and compares their names with the process's
 * architecture name. The input is a file's first bytes, so each length is tested before the fields
 * behind it are read. A header that cannot be understood gives an empty list, which counts as no
 * mismatch and leaves the decision to the system loader.
 */
#include "client/macho.h"

#include <algorithm>

#include "client/messages.h"
#include "client/text.h"

namespace hexra::client {
namespace {

constexpr std::uint32_t kFatMagic = 0xCAFEBABEu;
constexpr std::uint32_t kFatMagic64 = 0xCAFEBABFu;
constexpr std::uint32_t kThinMagic = 0xFEEDFACEu;
constexpr std::uint32_t kThinMagic64 = 0xFEEDFACFu;
constexpr std::uint32_t kMaxFatEntries = 64;

// Needs at + 4 bytes in the view; callers test the length first. The casts widen each byte before
// shifting, so a high bit does not land in a signed int.
std::uint32_t be32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::string cpu_type_name(std::uint32_t cpu_type) {
  switch (cpu_type) {
    case 0x01000007u: return "x86_64";
    case 0x0100000Cu: return "arm64";
    case 7u: return "i386";
    case 12u: return "arm";
    default: return hex_u32(cpu_type, 8);
  }
}

std::vector<std::string> macho_architectures(ByteView head) {
  // Both header forms need eight bytes: the magic, then the entry count or the CPU type.
  if (head.size() < 8) return {};
  const std::uint32_t magic_be = be32(head, 0);
  if (magic_be == kFatMagic || magic_be == kFatMagic64) {
    const std::uint32_t count = be32(head, 4);
    // Bounds the table before the multiplication below, whose product is then at most 64 * 32 =
    // 2048.
    if (count > kMaxFatEntries) return {};
    // Entries of the 64-bit fat form are longer because their offset and size fields are wider.
    const std::size_t entry_len = magic_be == kFatMagic ? 20 : 32;
    // Two 20-byte entries need 8 + 40 = 48 bytes; with 47 the whole table is refused rather than
    // read in part.
    if (head.size() < 8 + count * entry_len) return {};
    std::vector<std::string> archs;
    for (std::size_t i = 0; i < count; ++i) {
      // The CPU type is the first field of an entry, so entry 1 of the 20-byte form is read at
      // offset 28.
      archs.push_back(cpu_type_name(be32(head, 8 + i * entry_len)));
    }
    return archs;
  }
  const std::uint32_t magic_le = le32(head, 0);
  // A thin header has its CPU type directly after the magic, here in little-endian order.
  if (magic_le == kThinMagic || magic_le == kThinMagic64) return {cpu_type_name(le32(head, 4))};
  return {};
}

std::optional<std::string> architecture_mismatch(ByteView head, std::string_view process_arch,
                                                 std::string_view file_base_name,
                                                 std::string_view program_path) {
  const std::vector<std::string> archs = macho_architectures(head);
  // Names are compared as text, so process_arch must use the spelling of cpu_type_name; "arm64"
  // against a file with x86_64 and arm64 matches.
  if (archs.empty() || std::find(archs.begin(), archs.end(), process_arch) != archs.end()) {
    return std::nullopt;
  }
  std::string joined;
  for (const std::string &arch : archs) joined += (joined.empty() ? "" : "/") + arch;
  const std::string arch(process_arch);
  const std::string command = fill(msg::kMismatchCheckCommand, {std::string(program_path)});
  return fill(msg::kMismatchLine1, {msg::kProgramWord, arch, std::string(file_base_name), joined}) +
         "\n" + msg::kMismatchLine2 + "\n" + fill(msg::kMismatchLine3, {command}) + "\n" +
         fill(msg::kMismatchLine4, {arch == "arm64" ? msg::kBundleArm64 : msg::kBundleX64});
}

}  // namespace hexra::client
