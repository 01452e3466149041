// sign: one signature over a digest under a fresh PIN verification and a
// button press, with its evidence record; the signature is checked against
// the key's certificate.
#include "client/hex.h"
#include "client/tolk_device.h"
#include "commands.h"
#include "device.h"
#include "ec_keys.h"
#include "errors.h"
#include "key_cert_exit_code.h"

namespace hexra::tolk_tool {

using client::parse_hex;
using client::to_hex;
namespace {

// The UV and UP bits are decoded independently, each under its own mask, so AUTH_UV_DIRECT
// combined with AUTH_UP_CACHED reads "UV direct, UP cached". A masked value that matches neither
// constant falls through to "no UV" or "no UP".
std::string auth_mode_text(std::uint8_t mode) {
  std::string uv = (mode & AUTH_UV_MASK) == AUTH_UV_DIRECT    ? "UV direct"
                   : (mode & AUTH_UV_MASK) == AUTH_UV_SESSION ? "UV session"
                                                              : "no UV";
  std::string up = (mode & AUTH_UP_MASK) == AUTH_UP_DIRECT   ? "UP direct"
                   : (mode & AUTH_UP_MASK) == AUTH_UP_CACHED ? "UP cached"
                                                             : "no UP";
  return uv + ", " + up;
}

void run_sign(Invocation &inv) {
  // args[0] is read without a check, so the table entry has to keep LABEL a required argument.
  const std::string label = label_arg(inv.args[0]);
  const auto digest = parse_hex(inv.value("digest").value_or(""));
  // The parse result is tested before its size, since unreadable hex leaves no value to measure.
  // 64 digits give the 32 bytes required; 62 would give 31 and are refused.
  if (!digest || digest->size() != 32) throw UsageError("--digest needs 32 bytes (64 hex digits)");
  // Stays empty when --payload-info is absent, and ask_sign then receives zero bytes of info.
  client::Bytes info;
  if (auto text = inv.value("payload-info")) {
    auto parsed = parse_hex(*text);
    if (!parsed || parsed->size() > PAYLOAD_INFO_MAX) {
      throw UsageError("--payload-info needs 0 to 64 bytes in hex");
    }
    info = *parsed;
  }
  // Label, digest, info and PIN are all settled before the device is opened, so a usage error
  // never costs a PIN verification or a button press.
  const Secret pin = read_command_pin(inv);
  OpenDevice dev;
  set_step("reading the key certificate");
  // Read before the PIN is verified and the button is asked for: a certificate that cannot be read
  // or decoded ends the command without either. Its public key is what the signature is checked
  // against below.
  const KeyCert cert = parse_key_cert(dev->cert_read(CERT_ASK, label));
  const client::SecureBytes token = uv_token(*dev, pin);
  set_step("ask_sign (waiting for the button)");
  // Must come before ask_sign, which waits for the press and returns only afterwards.
  notice("Press the button on the HSM to sign.");
  const client::SignResult result = dev->ask_sign(token, label, *digest, info);
  set_step("evidence_parse_v3");
  const client::EvidenceInfo ev = dev->evidence_parse_v3(result.evidence);
  const PkeyPtr key = p256_point_key(cert.public_key);
  // The signature covers the evidence record, not the bare digest, so this check alone does not
  // tie it to the requested digest; the comparison at the end does that. If no key object could be
  // made, the && short-circuits and the result counts as invalid.
  const bool valid = key && verify_raw(key.get(), result.evidence, result.signature);

  // The fields are filled in before either check can throw, so report_failure in main.cpp still
  // prints the evidence and signature along with exit code 3.
  Report &out = inv.out();
  out.field("label", "Key", label);
  out.field("evidence", "Evidence", to_hex(result.evidence));
  out.field("signature", "Signature (r||s)", to_hex(result.signature));
  out.field("public_key", "Public key", to_hex(cert.public_key));
  out.field("auth_mode", "Authentication", ev.auth_mode, auth_mode_text(ev.auth_mode));
  out.field("sign_counter", "Signature counter", ev.sign_counter);
  out.field("payload_hash", "Payload hash", to_hex(ev.payload_hash));
  out.field("signature_valid", "Signature", valid, valid ? "valid (over the evidence)" : "INVALID");
  if (!valid) throw VerifyError("the signature does not verify under the key's public key");
  // Compares as many bytes as the digest has, 32 after the check above, so payload_hash must hold
  // at least that many.
  if (!std::equal(digest->begin(), digest->end(), ev.payload_hash.begin())) {
    throw VerifyError("the evidence names another payload hash");
  }
}

}  // namespace

void add_sign_commands(std::vector<CommandSpec> &table) {
  std::vector<OptionSpec> options = pin_options();
  options.push_back({"digest", "HEX", "the SHA-256 digest to sign (64 hex digits)"});
  options.push_back({"payload-info", "HEX", "up to 64 bytes carried in the evidence"});
  table.push_back({"sign", "", "LABEL", 1, 1, options,
                   "sign a digest once, with the PIN and a button press",
                   "The device signs an evidence record (TOLK-EV3) that holds the digest and\n"
                   "how the user was verified; the tool prints both, checks the signature with\n"
                   "the key's public key and checks the digest in the evidence (exit 3 if not).\n"
                   "The device waits about 30 seconds for the button (USER_ACTION_TIMEOUT).",
                   run_sign});
}

}  // namespace hexra::tolk_tool
