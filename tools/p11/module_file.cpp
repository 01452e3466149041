/*
 * Finds, composes, writes and removes the per-user file that registers a module with p11-kit. The
 * path and the text are computed without touching the disk, so a caller can show both before it
 * decides to write. Writing goes through a temporary file and a rename, so a reader sees either
 * the old contents or the new.
 */
#include "module_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace hexra::p11 {
namespace fs = std::filesystem;

std::optional<fs::path> module_file_path() {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directories want.
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  const char *home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    // An empty HOME is refused above because it would yield the relative path ".config", which
    // depends on the working directory.
    config = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "pkcs11" / "modules" / "hexra.module";
}

std::string module_file_text(const fs::path &module) {
  return "# Hexra HSM, written by hexra-p11-register\nmodule: " + module.string() + "\n";
}

void write_module_file(const fs::path &file, const std::string &text) {
  fs::create_directories(file.parent_path());
  // The temporary file sits in the target's own directory, since a rename cannot cross file
  // systems. The process id keeps two concurrent runs from writing to the same one.
  const fs::path temp = file.string() + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered text out now, so that a full disk shows up in the test below and not after
    // it.
    out.flush();
    if (!out) {
      // The error is saved before the clean-up, which may change errno; EIO stands in when errno
      // holds nothing.
      const int err = errno != 0 ? errno : EIO;
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw fs::filesystem_error("cannot write", temp,
                                 std::error_code(err, std::generic_category()));
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw fs::filesystem_error("cannot rename into place", temp, file, ec);
  }
}

bool remove_module_file(const fs::path &file) { return fs::remove(file); }

}  // namespace hexra::p11
