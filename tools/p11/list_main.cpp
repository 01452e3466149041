// hexra-p11-list: the tokens of the Hexra PKCS#11 module and their objects,
// each with the PKCS#11 URI (RFC 7512) that p11tool, gnutls-cli, the OpenSSL
// engine and other applications take.
//
//   hexra-p11-list [--module PATH]
//
// With the user PIN in HEXRA_P11_PIN it logs in first and lists private
// objects as well. Exit codes: 0 success, 1 failure, 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "module_path.h"
#include "token_listing.h"

namespace {

namespace fs = std::filesystem;
using namespace hexra::p11;

constexpr const char *kUsage =
    "usage: hexra-p11-list [--module PATH]\n"
    "Exit codes: 0 success, 1 failure, 2 usage error.\n";

constexpr const char *kHelp =
    "\n"
    "Lists the tokens of the Hexra HSM's PKCS#11 module and every object on them\n"
    "(class, label, id), each with its PKCS#11 URI (RFC 7512).\n"
    "\n"
    "  --module PATH   the module (default: the libhexra.so installed beside this\n"
    "                  program, ../lib*/libhexra.so)\n"
    "  --help, -h      this text\n"
    "\n"
    "Environment: HEXRA_P11_PIN, the user PIN: log in and list private objects too\n"
    "(a PIN is never taken from the command line); HEXRA_SERIAL selects the device.\n";

// Two lower-case digits for each byte with nothing between them: {0x01, 0xAB} gives "01ab". This
// is for reading only; the URI has its own %XX form from uri_encode_all.
std::string hex(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  // Room for two digits and the terminator that snprintf adds.
  char two[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

const char *login_note(const TokenEntry &t, bool pin_given) {
  if (!pin_given) return "public objects only; set HEXRA_P11_PIN to list private ones";
  return t.login == Login::kAlreadyLoggedIn ? "logged in (by another session)" : "logged in";
}

void print(const TokenEntry &t, bool pin_given) {
  std::printf("Token \"%s\" in slot %lu (%s)\n", t.token.label.c_str(),
              static_cast<unsigned long>(t.slot), login_note(t, pin_given));
  std::printf("  manufacturer \"%s\", model \"%s\", serial \"%s\"\n", t.token.manufacturer.c_str(),
              t.token.model.c_str(), t.token.serial.c_str());
  std::printf("  %s\n", token_uri(t.token).c_str());
  for (const ObjectEntry &o : t.objects) {
    // An object whose class could not be read is shown as "object", and one without an id gets "-"
    // in place of an empty column.
    std::printf("  %s  label \"%s\"  id %s\n", class_name(o.object_class).c_str(), o.label.c_str(),
                o.id.empty() ? "-" : hex(o.id).c_str());
    // The optional has to be tested before it is dereferenced. The empty type makes object_uri
    // leave the type attribute out.
    const char *type = o.object_class ? uri_type(*o.object_class) : "";
    std::printf("    %s\n", object_uri(t.token, o.label, o.id, type).c_str());
  }
  if (t.objects.empty()) std::printf("  no objects\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::optional<fs::path> module;
  // Help is looked for among all arguments before any of them is judged, so "--bogus --help"
  // prints the help and exits with 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    // A --module that is last or followed by an empty string fails this test and is reported as
    // unexpected. Given twice, the later path wins.
    if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      module = absolute_path(argv[++i]);
    } else {
      std::fprintf(stderr, "hexra-p11-list: unexpected argument '%s'\n", argv[i]);
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The search beside the program runs only when no path was given, so an explicit module is never
  // replaced by an installed one.
  if (!module) module = module_beside(this_executable());
  if (!module) {
    std::fputs("hexra-p11-list: no libhexra.so beside this program; name it with --module PATH\n",
               stderr);
    return 1;
  }
  std::optional<std::string> pin;
  // A variable set to the empty string counts as no PIN, so no login is attempted with it.
  if (const char *env = std::getenv("HEXRA_P11_PIN"); env != nullptr && env[0] != '\0') pin = env;
  try {
    // Local to the try block, so on an error the module is finalised before the handler below
    // prints the message.
    LoadedModule loaded(module->string());
    // The whole list is gathered before anything is printed: an error on the second token means
    // the first one is not shown either.
    const auto tokens = list_tokens(loaded, pin);
    if (tokens.empty()) std::printf("no token (is the HSM attached?)\n");
    for (const TokenEntry &t : tokens) print(t, pin.has_value());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "hexra-p11-list: %s\n", e.what());
    return 1;
  }
}
