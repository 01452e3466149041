/*
 * Has gcore dump a process into a fresh temporary directory, loads the whole file into memory and
 * searches it for byte strings. The constructor checks the ELF header and records the loadable
 * segments that have bytes in the file, after testing that each lies inside the data. The search
 * and the excerpt rely on that test when they index the data, and use the records to turn file
 * offsets into virtual addresses and back.
 */
#include "core_image.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "child_process.h"

namespace hexra::secrets_test {
namespace {

template <typename T>
T read_at(const Bytes &data, std::uint64_t offset) {
  // Testing offset first keeps the unsigned subtraction from wrapping. With 100 bytes of data, a
  // 64-byte T at offset 60 has only 40 left and throws.
  if (offset > data.size() || data.size() - offset < sizeof(T)) {
    throw std::runtime_error("core image cut short");
  }
  T v;
  std::memcpy(&v, data.data() + offset, sizeof v);
  return v;
}

}  // namespace

CoreImage CoreImage::of_process(pid_t pid) {
  char dir[] = "/tmp/hexra-core-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string prefix = std::string(dir) + "/core";
  const std::string path = prefix + "." + std::to_string(pid);
  const test::ProcessResult r = test::run_process({"gcore", "-o", prefix, std::to_string(pid)}, {},
                                                  {}, std::chrono::seconds(40));
  // The constructor in the return statement reads the whole file before this destructor runs. The
  // file goes first because rmdir removes only an empty directory.
  struct Cleanup {
    std::string path, dir;
    ~Cleanup() {
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{path, dir};
  if (::access(path.c_str(), R_OK) != 0) {
    throw std::runtime_error("gcore wrote no image (exit " + std::to_string(r.exit_code) +
                             "): " + r.out + r.err);
  }
  return CoreImage(path);
}

CoreImage::CoreImage(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto eh = read_at<Elf64_Ehdr>(data_, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_type != ET_CORE) {
    throw std::runtime_error(path + " is not a 64-bit ELF core image");
  }
  for (std::uint16_t i = 0; i < eh.e_phnum; ++i) {
    const auto ph = read_at<Elf64_Phdr>(data_, eh.e_phoff + std::uint64_t{i} * eh.e_phentsize);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > data_.size() || data_.size() - ph.p_offset < ph.p_filesz) {
      throw std::runtime_error(path + ": a segment lies beyond the end of the file");
    }
    segments_.push_back({ph.p_vaddr, ph.p_offset, ph.p_filesz});
  }
  if (segments_.empty()) throw std::runtime_error(path + " holds no memory");
}

std::vector<std::uint64_t> CoreImage::find(std::span<const std::uint8_t> needle) const {
  std::vector<std::uint64_t> at;
  if (needle.empty()) return at;
  for (const Segment &s : segments_) {
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(s.offset);
    const auto last = first + static_cast<std::ptrdiff_t>(s.size);
    // Moving on by one byte, not by the needle's length, also counts overlapping hits: "aa" starts
    // twice in "aaa".
    for (auto it = std::search(first, last, needle.begin(), needle.end()); it != last;
         it = std::search(it + 1, last, needle.begin(), needle.end())) {
      at.push_back(s.vaddr + static_cast<std::uint64_t>(it - first));
    }
  }
  return at;
}

std::string CoreImage::around(std::uint64_t address, std::size_t length) const {
  constexpr std::uint64_t kSpan = 40;
  for (const Segment &s : segments_) {
    if (address < s.vaddr || address - s.vaddr >= s.size) continue;
    const std::uint64_t at = s.offset + (address - s.vaddr);
    // Clamped to the segment, and the test against kSpan keeps the subtraction from wrapping. In a
    // segment at offset 4096, an address 10 bytes in gives at 4106 and from 4096, not 4066.
    const std::uint64_t from = std::max(s.offset, at > kSpan ? at - kSpan : 0);
    const std::uint64_t to = std::min(s.offset + s.size, at + length + kSpan);
    std::string out;
    for (std::uint64_t i = from; i < to; ++i) {
      if (i == at) out += '<';
      const char c = static_cast<char>(data_[i]);
      // Masked, so that the excerpt shows where the bytes sit without printing them.
      out += (i >= at && i < at + length) ? '*' : (c >= 0x20 && c < 0x7F ? c : '.');
      if (i + 1 == at + length) out += '>';
    }
    return out;
  }
  return {};
}

}  // namespace hexra::secrets_test
