// hexra-p11-register: registers the Hexra PKCS#11 module with p11-kit for the
// current user, so that p11-kit programs (p11tool, gnutls-cli, Firefox through
// p11-kit-proxy, ...) load it.
//
//   hexra-p11-register [--module PATH]   write the registration file
//   hexra-p11-register --print [--module PATH]
//                                         show the file, write nothing
//   hexra-p11-register --uninstall       remove the registration file
//
// Exit codes: 0 success, 1 failure, 2 usage error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "module_file.h"
#include "module_path.h"

namespace {

namespace fs = std::filesystem;
using namespace hexra::p11;

constexpr const char *kUsage =
    "usage: hexra-p11-register [--module PATH]\n"
    "       hexra-p11-register --print [--module PATH]\n"
    "       hexra-p11-register --uninstall\n"
    "Exit codes: 0 success, 1 failure, 2 usage error.\n";

constexpr const char *kHelp =
    "\n"
    "Registers the Hexra HSM's PKCS#11 module with p11-kit for this user: writes\n"
    "$XDG_CONFIG_HOME/pkcs11/modules/hexra.module (default $HOME/.config/...)\n"
    "with a `module:` line naming the library.\n"
    "\n"
    "  --module PATH   the module to register (default: the libhexra.so installed\n"
    "                  beside this program, ../lib*/libhexra.so)\n"
    "  --print         show the file that would be written, write nothing\n"
    "  --uninstall     remove hexra.module (and nothing else)\n"
    "  --help, -h      this text\n"
    "\n"
    "p11-kit reads no user configuration in programs running as root.\n";

// What the command line asked for. An empty module means that the one beside the program is to be
// used; parse never returns uninstall together with either of the others.
struct Options {
  bool print = false, uninstall = false;
  std::optional<fs::path> module;
};

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Prints the specific complaint itself and returns nothing on a bad command line; main then adds
// the usage text and exit code 2.
std::optional<Options> parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--print") {
      o.print = true;
    } else if (a == "--uninstall") {
      o.uninstall = true;
    } else if (a == "--module" && i + 1 < argc && argv[i + 1][0] != '\0') {
      o.module = argv[++i];
    } else {
      std::fprintf(stderr, "hexra-p11-register: unexpected argument '%s'\n", a.c_str());
      return std::nullopt;
    }
  }
  // Checked after the loop so that the order of the options does not matter.
  if (o.uninstall && (o.print || o.module)) {
    std::fputs("hexra-p11-register: --uninstall takes no other option\n", stderr);
    return std::nullopt;
  }
  return o;
}

// Returns the path to register, or nothing after printing why. An explicit path must name an
// existing regular file, because p11-kit would otherwise be pointed at something it cannot load.
std::optional<fs::path> chosen_module(const Options &o) {
  if (o.module) {
    // Made absolute before it is stored: the registration is read later by programs with other
    // working directories.
    const fs::path module = absolute_path(*o.module);
    std::error_code ec;
    if (!fs::is_regular_file(module, ec)) {
      std::fprintf(stderr, "hexra-p11-register: %s is not a file\n", module.c_str());
      return std::nullopt;
    }
    return module;
  }
  const auto found = module_beside(this_executable());
  if (!found) {
    std::fputs(
        "hexra-p11-register: no libhexra.so beside this program (../lib*/); name it with "
        "--module PATH\n",
        stderr);
  }
  return found;
}

// A missing file is reported but still returns 0, so the command can be repeated. Other failures
// arrive as filesystem_error and are handled in main.
int uninstall(const fs::path &file) {
  if (!remove_module_file(file)) {
    std::printf("not registered: %s does not exist, nothing removed\n", file.c_str());
    return 0;
  }
  std::printf("removed %s: p11-kit no longer loads the Hexra module for this user\n", file.c_str());
  return 0;
}

// The registration path is settled first because every mode needs it, even --print, which shows
// it. The return value is the process's exit code.
int run(const Options &o) {
  const auto file = module_file_path();
  if (!file) {
    std::fputs("hexra-p11-register: neither XDG_CONFIG_HOME (absolute) nor HOME is set\n", stderr);
    return 1;
  }
  // Comes before the module is looked up, so a registration can be removed after the library
  // itself is gone.
  if (o.uninstall) return uninstall(*file);
  const auto module = chosen_module(o);
  if (!module) return 1;
  const std::string text = module_file_text(*module);
  // By now the module has been found and checked, so --print fails on a missing module just as a
  // real registration would.
  if (o.print) {
    std::printf("would write %s:\n%s", file->c_str(), text.c_str());
    return 0;
  }
  // Throws on failure, so the success message below appears only once the file is in place.
  write_module_file(*file, text);
  std::printf("registered %s\n  in %s\n", module->c_str(), file->c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A pass of its own ahead of parse, so that a help request wins over any error elsewhere on the
  // command line and goes to stdout with exit code 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  const auto options = parse(argc, argv);
  if (!options) return usage();
  try {
    return run(*options);
  } catch (const fs::filesystem_error &e) {
    std::fprintf(stderr, "hexra-p11-register: %s\n", e.what());
    return 1;
  }
}
