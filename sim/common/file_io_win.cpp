// Windows: only reading (the simulated hidapi DLL reads the simulator's
// files; writing them is the Linux simulator's business). Paths are in the
// process's code page, as getenv and opendir give them.
#include <cstdio>

#include "file_io.h"

namespace hexra::sim {

std::optional<std::string> read_file(const std::string &path, std::size_t limit) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    content.append(buffer, got);
    if (content.size() > limit) break;
  }
  const bool failed = std::ferror(file) != 0 || content.size() > limit;
  std::fclose(file);
  if (failed) return std::nullopt;
  return content;
}

}  // namespace hexra::sim
