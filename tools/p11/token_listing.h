// What hexra-p11-list shows: the tokens of a loaded module and their objects,
// each with its PKCS#11 URI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module_loader.h"
#include "uri.h"

namespace hexra::p11 {

struct ObjectEntry {
  std::optional<CK_OBJECT_CLASS> object_class;
  std::string label;
  std::vector<std::uint8_t> id;
};

enum class Login { kNone, kLoggedIn, kAlreadyLoggedIn };

struct TokenEntry {
  CK_SLOT_ID slot = 0;
  TokenId token;
  Login login = Login::kNone;
  std::vector<ObjectEntry> objects;
};

// Every slot with a token; with a PIN the user is logged in first
// (CKR_USER_ALREADY_LOGGED_IN counts as logged in). Throws P11Error.
std::vector<TokenEntry> list_tokens(const LoadedModule &module,
                                    const std::optional<std::string> &pin);

// The URI's type for a class ("private", "cert", ...), empty for the others.
const char *uri_type(CK_OBJECT_CLASS object_class);
// Readable class name ("private key", ...).
std::string class_name(const std::optional<CK_OBJECT_CLASS> &object_class);

}  // namespace hexra::p11
