// attest: an attestation signature over a nonce, by an application key or by
// the device identity key (which also returns its raised counter).
#include "client/channel_crypto.h"
#include "client/hex.h"
#include "commands.h"
#include "device.h"
#include "errors.h"

namespace hexra::tolk_tool {

using client::parse_hex;
using client::to_hex;
namespace {

// Asks the device for a signature over a nonce, made by one application key or by the DIK. Every
// argument is checked and the nonce is settled before the device is opened, so a usage mistake
// ends the command without touching the hardware. The optional label then carries the choice of
// signer: when it is set the application-key call runs, and when it is empty the DIK call runs.
constexpr std::size_t kNonceMax = 64;
constexpr std::size_t kDefaultNonce = 32;

void run_attest(Invocation &inv) {
  const auto key = inv.value("key");
  // Both sides are bools, so they are equal when both options or neither was given; exactly one
  // signer gets past this line.
  if (key.has_value() == inv.has("dik")) throw UsageError("give either --key LABEL or --dik");
  client::Bytes nonce;
  if (auto text = inv.value("nonce")) {
    auto parsed = parse_hex(*text);
    if (!parsed || parsed->empty() || parsed->size() > kNonceMax) {
      throw UsageError("--nonce needs 1 to 64 bytes in hex");
    }
    nonce = *parsed;
  } else {
    nonce = client::crypto::random_bytes(kDefaultNonce);
  }
  const std::optional<std::string> label = key ? std::optional(label_arg(*key)) : std::nullopt;
  OpenDevice dev;
  Report &out = inv.out();
  out.field("signer", "Signer", label ? "key " + *label : std::string("DIK"));
  // The nonce is reported in both cases, because a randomly drawn one would otherwise be unknown
  // and the signature could not be checked.
  out.field("nonce", "Nonce", to_hex(nonce));
  if (label) {
    set_step("ask_attestation");
    out.field("signature", "Signature (r||s)", to_hex(dev->ask_attestation(*label, nonce)));
  } else {
    set_step("dik_attestation");
    const client::DikAttestation a = dev->dik_attestation(nonce);
    out.field("signature", "Signature (r||s)", to_hex(a.signature));
    out.field("counter", "DIK counter", a.counter);
  }
}

}  // namespace

void add_attest_commands(std::vector<CommandSpec> &table) {
  table.push_back({"attest",
                   "",
                   "",
                   0,
                   0,
                   {{"key", "LABEL", "attest with this application key"},
                    {"dik", "", "attest with the device identity key"},
                    {"nonce", "HEX", "the nonce, 1-64 bytes in hex (default: 32 random bytes)"}},
                   "sign a nonce with an application key or the DIK (needs no PIN)",
                   "",
                   run_attest});
}

}  // namespace hexra::tolk_tool
