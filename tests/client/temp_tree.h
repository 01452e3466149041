// A temporary directory tree for one test, removed with it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hexra::client::test {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hexra-client-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  // Creates the directory (and its parents); returns its path.
  std::string dir(const std::string &rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  // Writes a file (creating its directory); returns its path.
  std::string file(const std::string &rel, const std::vector<unsigned char> &bytes = {}) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

 private:
  std::string root_;
};

}  // namespace hexra::client::test
