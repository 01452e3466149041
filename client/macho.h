// Mach-O architecture check, as pure functions over the first bytes of a
// library file. The loader applies it on macOS only, where a process can load
// libraries of its own architecture only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/secure_bytes.h"

namespace hexra::client {

// Enough bytes of a file for macho_architectures: the fat header and the
// largest entry table it accepts (64 entries of 32 bytes).
inline constexpr std::size_t kMachoHeadBytes = 8 + 64 * 32;

// "x86_64", "arm64", "i386", "arm", else "0x" and eight hexadecimal digits.
std::string cpu_type_name(std::uint32_t cpu_type);

// The architectures named in a fat (0xCAFEBABE, 0xCAFEBABF; big-endian) or
// thin (0xFEEDFACE, 0xFEEDFACF; little-endian) Mach-O header. Empty for
// anything else, a fat count above 64 or an entry table cut short.
std::vector<std::string> macho_architectures(ByteView head);

// The four-line mismatch text, or nothing when the file names no
// architectures or names the process's own.
std::optional<std::string> architecture_mismatch(ByteView head, std::string_view process_arch,
                                                 std::string_view file_base_name,
                                                 std::string_view program_path);

}  // namespace hexra::client
