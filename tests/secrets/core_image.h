// A core image of a live process, as gdb's gcore writes it, and the places a
// byte string occurs in the memory it holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hexra::secrets_test {

using Bytes = std::vector<std::uint8_t>;

class CoreImage {
 public:
  // Dumps the memory of `pid` (running or stopped) with gcore. Throws
  // std::runtime_error with gcore's output when no image comes out.
  static CoreImage of_process(pid_t pid);
  // Reads a core file; throws std::runtime_error when it is not a 64-bit ELF
  // core.
  explicit CoreImage(const std::string &path);

  // The virtual addresses at which `needle` starts in the dumped memory.
  std::vector<std::uint64_t> find(std::span<const std::uint8_t> needle) const;
  // The printable bytes around the `length` bytes at `address` (which show
  // as "<...>"), others as '.': what a failure message shows of a find.
  std::string around(std::uint64_t address, std::size_t length) const;

 private:
  struct Segment {
    std::uint64_t vaddr;
    std::uint64_t offset;
    std::uint64_t size;
  };
  Bytes data_;
  std::vector<Segment> segments_;
};

}  // namespace hexra::secrets_test
