/*
 * Builds the default library search value from a folder and its lib subfolder, and leaves a
 * variable that already exists untouched.
 */
#include "client/environment.h"

#include <cstdlib>

#include "client/candidates.h"

namespace hexra::client {

std::string default_lib_dir_value(const std::filesystem::path &dir) {
  return dir.string() + kPathListSeparator + (dir / "lib").string();
}

void default_lib_dir(const std::filesystem::path &dir) {
  if (std::getenv("HEXRA_LIB_DIR") != nullptr) return;
  set_environment("HEXRA_LIB_DIR", default_lib_dir_value(dir));
}

}  // namespace hexra::client
