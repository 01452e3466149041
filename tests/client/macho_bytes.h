// Crafted Mach-O headers for the architecture check tests.
#pragma once

#include <cstdint>
#include <vector>

namespace hexra::client::test {

inline constexpr std::uint32_t kCpuX86_64 = 0x01000007;
inline constexpr std::uint32_t kCpuArm64 = 0x0100000C;

inline void put_be32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_le32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A fat header with `count` in its count field and one entry per CPU type
// (entries of 20 bytes for 0xCAFEBABE, 32 for 0xCAFEBABF).
inline std::vector<std::uint8_t> fat_header(std::uint32_t magic, std::vector<std::uint32_t> cpus,
                                            std::uint32_t count) {
  std::vector<std::uint8_t> out;
  put_be32(out, magic);
  put_be32(out, count);
  const std::size_t entry_len = magic == 0xCAFEBABEu ? 20 : 32;
  for (std::uint32_t cpu : cpus) {
    put_be32(out, cpu);
    out.resize(out.size() + entry_len - 4, 0);
  }
  return out;
}

inline std::vector<std::uint8_t> fat_header(std::uint32_t magic, std::vector<std::uint32_t> cpus) {
  const auto n = static_cast<std::uint32_t>(cpus.size());
  return fat_header(magic, std::move(cpus), n);
}

// A thin header, little-endian as Mach-O files are on Apple's processors.
inline std::vector<std::uint8_t> thin_header(std::uint32_t magic, std::uint32_t cpu) {
  std::vector<std::uint8_t> out;
  put_le32(out, magic);
  put_le32(out, cpu);
  out.resize(32, 0);
  return out;
}

}  // namespace hexra::client::test
