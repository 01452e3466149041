/*
 * Turns one parsed request into one signer call and builds the success reply. The op string picks
 * the branch, arguments are checked before the signer is reached, and byte results go out as
 * base64. Refusals leave as HostError with a stable code; whatever the signer throws passes
 * through unchanged, so the caller has to turn both into failure replies.
 */
#include "dispatch.h"

#include "base64.h"
#include "host_error.h"
#include "wipe.h"

namespace hexra::host {
namespace {

constexpr std::size_t kDigestLen = 32;

// JSON values a person would call "nothing": missing, null, false, 0, "",
// [] and {}.
bool falsy(const Json *v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<std::int64_t>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  if (v->is_string()) return v->get_ref<const std::string &>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// The pointer refers into `request`, so it holds only while that object is alive and unmodified.
const Json *field(const Json &request, const char *key) {
  const auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

Bytes digest_of(const Json &request) {
  const Json *v = field(request, "digest_sha256_base64");
  if (v == nullptr || v->is_null() || (v->is_string() && v->empty())) {
    throw HostError(code::kInvalidRequest);
  }
  if (!v->is_string()) throw HostError(code::kInvalidRequest);
  auto digest = base64_decode(v->get_ref<const std::string &>());
  // The length test applies to the decoded bytes: 32 of them normally arrive as 44 base64
  // characters.
  if (!digest || digest->size() != kDigestLen) throw HostError(code::kInvalidRequest);
  return std::move(*digest);
}

Json sign_reply(const Signature &s) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["signature_base64"] = base64_encode(s.signature);
  reply["evidence_base64"] = base64_encode(s.evidence);
  return reply;
}

}  // namespace

Json handle_request(Signer &signer, const Json &request) {
  const Json *op = field(request, "op");
  const std::string name = (op != nullptr && op->is_string()) ? op->get<std::string>() : "";

  if (name == "probe") {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["device_present"] = signer.probe();
    return reply;
  }
  if (name == "login") {
    const Json *pin = field(request, "pin");
    if (falsy(pin)) throw HostError(code::kPinRequired);
    // A PIN of another type that gets past falsy(), such as the number 1234, reaches login as
    // nullopt rather than as text.
    std::optional<std::string> text =
        pin->is_string() ? std::optional<std::string>(pin->get<std::string>()) : std::nullopt;
    // Declared after `text`, so it is destroyed first and wipes the copy while that still exists,
    // also when login throws.
    struct WipeText {
      std::optional<std::string> &t;
      ~WipeText() {
        if (t) wipe(*t);
      }
    } wipe_text{text};
    const LoginResult r = signer.login(text);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["public_key_raw_base64"] = base64_encode(r.public_key);
    // Optional results that are absent leave their key out of the reply instead of sending null.
    if (r.device_chain_pem) reply["device_chain_pem"] = *r.device_chain_pem;
    if (r.ask_cert) reply["ask_cert_base64"] = base64_encode(*r.ask_cert);
    if (r.bound_did) reply["bound_did"] = *r.bound_did;
    return reply;
  }
  if (name == "sign") return sign_reply(signer.sign(digest_of(request)));
  if (name == "sign_with_presence") {
    return sign_reply(signer.sign_with_presence(digest_of(request)));
  }
  throw HostError(code::kUnknownOp);
}

}  // namespace hexra::host
