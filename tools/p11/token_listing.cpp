/*
 * Walks the slots of a loaded module that hold a token and collects each token's description and
 * objects. list_tokens handles one slot after another: it reads the token info, opens a session,
 * logs in if a PIN was given, finds the object handles and reads each object's attributes. The
 * session is closed before the next slot is taken. Failed calls mostly end the listing with a
 * P11Error, while an unreadable attribute only leaves its field empty.
 */
#include "token_listing.h"

#include <cstdio>
#include <cstring>

namespace hexra::p11 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One attribute's value; nothing when the object has none to give
// (sensitive, invalid or unavailable).
std::optional<Bytes> attribute(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // With a null buffer the first call only reports the value's length; the second one fetches the
  // bytes.
  CK_ATTRIBUTE query{type, nullptr, 0};
  if (fn->C_GetAttributeValue(session, object, &query, 1) != CKR_OK ||
      query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  Bytes value(query.ulValueLen);
  query.pValue = value.empty() ? nullptr : value.data();
  // An empty value is present but has no bytes to fetch, and it differs from the nothing returned
  // above.
  if (value.empty()) return value;
  check("C_GetAttributeValue", fn->C_GetAttributeValue(session, object, &query, 1));
  // The module writes back the length it really used, which may be less than it announced.
  value.resize(query.ulValueLen);
  return value;
}

ObjectEntry describe(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  ObjectEntry entry;
  CK_OBJECT_CLASS object_class = 0;
  // The class has a fixed size, so one call with a buffer is enough. If it fails, the entry's
  // class stays unset and the label and id are still tried.
  CK_ATTRIBUTE query{CKA_CLASS, &object_class, sizeof object_class};
  if (fn->C_GetAttributeValue(session, object, &query, 1) == CKR_OK) {
    entry.object_class = object_class;
  }
  if (const auto label = attribute(fn, session, object, CKA_LABEL)) {
    entry.label.assign(label->begin(), label->end());
  }
  if (const auto id = attribute(fn, session, object, CKA_ID)) entry.id = *id;
  return entry;
}

std::vector<CK_OBJECT_HANDLE> all_objects(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE session) {
  // An empty template matches every object the session may see.
  check("C_FindObjectsInit", fn->C_FindObjectsInit(session, nullptr, 0));
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    rv = fn->C_FindObjects(session, batch, 32, &n);
    // Only an empty batch ends the search, not a short one: 70 objects arrive as 32, 32 and 6, and
    // a fourth call returns 0.
    if (rv != CKR_OK || n == 0) break;
    found.insert(found.end(), batch, batch + n);
  }
  // Called before rv is checked, so the search is closed even when it failed; a session can have
  // only one search active.
  fn->C_FindObjectsFinal(session);
  check("C_FindObjects", rv);
  return found;
}

TokenId token_id(const CK_TOKEN_INFO &info) {
  return TokenId{trim_padded(info.label, sizeof info.label),
                 trim_padded(info.manufacturerID, sizeof info.manufacturerID),
                 trim_padded(info.serialNumber, sizeof info.serialNumber),
                 trim_padded(info.model, sizeof info.model)};
}

Login log_in(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE session, const std::string &pin) {
  // C_Login takes a pointer to non-const data, so the PIN is passed from a writable copy.
  std::vector<CK_UTF8CHAR> bytes(pin.begin(), pin.end());
  const CK_RV rv =
      fn->C_Login(session, CKU_USER, bytes.data(), static_cast<CK_ULONG>(bytes.size()));
  std::memset(bytes.data(), 0, bytes.size());
  // Login state is shared by all of an application's sessions with a token, so this answer means
  // that private objects are already visible.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) return Login::kAlreadyLoggedIn;
  check("C_Login", rv);
  return Login::kLoggedIn;
}

TokenEntry list_token(CK_FUNCTION_LIST *fn, CK_SLOT_ID slot,
                      const std::optional<std::string> &pin) {
  TokenEntry entry;
  entry.slot = slot;
  CK_TOKEN_INFO info{};
  check("C_GetTokenInfo", fn->C_GetTokenInfo(slot, &info));
  entry.token = token_id(info);
  // A token that is not initialised is listed with its info alone; no session is opened and no
  // login tried.
  if (!(info.flags & CKF_TOKEN_INITIALIZED)) return entry;

  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // PKCS#11 requires CKF_SERIAL_SESSION. Without CKF_RW_SESSION the session is read-only, which is
  // enough for a listing.
  check("C_OpenSession", fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
  try {
    // Must precede the search, since private objects are found only after the user has logged in.
    if (pin) entry.login = log_in(fn, session, *pin);
    for (const CK_OBJECT_HANDLE object : all_objects(fn, session)) {
      entry.objects.push_back(describe(fn, session, object));
    }
  } catch (...) {
    fn->C_CloseSession(session);
    throw;
  }
  fn->C_CloseSession(session);
  return entry;
}

}  // namespace

std::vector<TokenEntry> list_tokens(const LoadedModule &module,
                                    const std::optional<std::string> &pin) {
  CK_FUNCTION_LIST *fn = module.fn();
  CK_ULONG count = 0;
  // CK_TRUE limits the list to slots with a token present. This first call only asks how many
  // there are.
  check("C_GetSlotList", fn->C_GetSlotList(CK_TRUE, nullptr, &count));
  std::vector<CK_SLOT_ID> slots(count);
  if (count > 0) check("C_GetSlotList", fn->C_GetSlotList(CK_TRUE, slots.data(), &count));
  // A token may be removed between the two calls, so the list is cut to the count the second one
  // returned.
  slots.resize(count);
  std::vector<TokenEntry> tokens;
  for (const CK_SLOT_ID slot : slots) tokens.push_back(list_token(fn, slot, pin));
  return tokens;
}

const char *uri_type(CK_OBJECT_CLASS object_class) {
  switch (object_class) {
    case CKO_PRIVATE_KEY: return "private";
    case CKO_PUBLIC_KEY: return "public";
    case CKO_CERTIFICATE: return "cert";
    case CKO_SECRET_KEY: return "secret-key";
    case CKO_DATA: return "data";
    default: return "";
  }
}

std::string class_name(const std::optional<CK_OBJECT_CLASS> &object_class) {
  if (!object_class) return "object";
  switch (*object_class) {
    case CKO_PRIVATE_KEY: return "private key";
    case CKO_PUBLIC_KEY: return "public key";
    case CKO_CERTIFICATE: return "certificate";
    case CKO_SECRET_KEY: return "secret key";
    case CKO_DATA: return "data";
    default: break;
  }
  char text[40];
  // The longest text is 18 characters of prefix, 16 digits and the terminator, 35 in all, which
  // fits the buffer.
  std::snprintf(text, sizeof text, "object of class 0x%lX",
                static_cast<unsigned long>(*object_class));
  return text;
}

}  // namespace hexra::p11
