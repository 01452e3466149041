// cert inject | read | status | lock: the device certificate slots and the
// chain lock.
#include "client/hex.h"
#include "commands.h"
#include "confirm.h"
#include "device.h"
#include "errors.h"
#include "x509_text.h"

namespace hexra::tolk_tool {

using client::parse_hex;
using client::to_hex;
namespace {

// Writes, reads, reports and locks the device's certificate slots. Each command that takes a slot
// first turns its text into a checked number, which then decides the size limit and whether a PIN
// is needed. Writing to a PIN-protected slot and locking the chain both collect the PIN before
// opening the device, then trade it for a UV token that is passed to the device call. Reading and
// showing the status need no token.
std::uint8_t slot_arg(const std::string &text) {
  // Exactly one character is accepted, so "04" and "10" are refused as well as "0", "3" and "8".
  // Slot 3 is left out because application-key certificates are read by label through the keys
  // commands.
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '7' && text[0] != '3') {
    return static_cast<std::uint8_t>(text[0] - '0');
  }
  throw UsageError(
      "certificate slot must be 1, 2 or 4 to 7 (application-key certificates: keys cert): '" +
      text + "'");
}

// The same limit bounds a write in run_inject and is passed to cert_read in run_read. The last
// return serves every slot other than the two named ones, so it relies on slot_arg having refused
// invalid numbers.
std::uint32_t slot_capacity(std::uint8_t slot) {
  if (slot == CERT_ORG) return CERT_ORG_MAX;
  if (slot == CERT_FACTORY) return CERT_FACTORY_MAX;
  return CERT_CA_MAX;
}

// Slots written only under a UV token: the device certificate and the chain.
bool needs_pin(std::uint8_t slot) {
  // The factory slot is not in this set, so run_inject writes it with an empty token and asks for
  // no PIN.
  return slot == CERT_ORG || (slot >= CERT_CHAIN_FIRST && slot <= CERT_CHAIN_LAST);
}

void run_inject(Invocation &inv) {
  const std::uint8_t slot = slot_arg(inv.args[0]);
  const client::Bytes file = read_file(inv.args[1]);
  // Without --raw the file goes through certificate_der, which gives the DER form used from here
  // on; with --raw the bytes are sent exactly as read.
  const client::Bytes der = inv.has("raw") ? file : certificate_der(file, inv.args[1]);
  // Checked before the PIN is asked for, so a certificate that cannot fit costs neither a prompt
  // nor a device session. A certificate of exactly the capacity is accepted.
  if (der.size() > slot_capacity(slot)) {
    throw UsageError("certificate of " + std::to_string(der.size()) +
                     " bytes is larger than slot " + std::to_string(slot) + " (" +
                     std::to_string(slot_capacity(slot)) + " bytes)");
  }
  std::optional<Secret> pin;
  if (needs_pin(slot)) pin = read_command_pin(inv);
  OpenDevice dev;
  // Stays empty when no PIN was needed, and is passed to cert_inject in either case.
  client::SecureBytes token;
  if (pin) token = uv_token(*dev, *pin);
  set_step("cert_inject");
  dev->cert_inject(slot, der, token);
  inv.out().field("slot", "Slot", slot);
  inv.out().field("length", "Written (bytes)", der.size());
}

void run_read(Invocation &inv) {
  const std::uint8_t slot = slot_arg(inv.args[0]);
  OpenDevice dev;
  set_step("cert_read");
  // No label is given here, since these slots are found by number alone; read_key_cert in the keys
  // commands is the caller that passes one.
  const client::Bytes der = dev->cert_read(slot, std::nullopt, slot_capacity(slot));
  Report &out = inv.out();
  out.field("slot", "Slot", slot);
  out.field("length", "Length", der.size());
  // A slot may hold bytes that are no X.509 certificate, for instance after inject --raw. The
  // summary is then empty, and the command falls back to the raw bytes instead of failing.
  const auto summary = summarize_certificate(der);
  if (summary) {
    out.field("subject", "Subject", summary->subject);
    out.field("issuer", "Issuer", summary->issuer);
  }
  if (auto path = inv.value("out")) {
    const bool pem = inv.has("pem");
    // Tested before write_file, so a PEM request that cannot be met leaves the output file
    // untouched. Without --out the --pem flag is not looked at.
    if (pem && !summary) {
      throw ToolFailure("slot " + std::to_string(slot) + " holds no X.509 certificate for PEM");
    }
    // Both views only point into summary->pem or der, which outlive this call.
    write_file(*path,
               pem ? client::ByteView(reinterpret_cast<const std::uint8_t *>(summary->pem.data()),
                                      summary->pem.size())
                   : client::ByteView(der));
    out.field("written_to", "Written to", *path);
  } else {
    out.data("der", to_hex(der));
    if (summary) {
      // Drops the last character, the newline that ends PEM text.
      out.line(summary->pem.substr(0, summary->pem.size() - 1));
    } else {
      out.line("Bytes (hex): " + to_hex(der));
    }
  }
}

void run_status(Invocation &inv) {
  OpenDevice dev;
  set_step("cert_chain_status");
  const client::ChainStatus s = dev->cert_chain_status();
  Report &out = inv.out();
  Json slots = Json::array();
  std::string filled;
  // Bit i of the mask and entry i of cert_len both belong to slot CERT_CHAIN_FIRST + i. A mask of
  // 5 (binary 0101) marks the first and third chain slots as present and the other two as empty.
  for (int i = 0; i < 4; ++i) {
    const int slot = CERT_CHAIN_FIRST + i;
    const bool present = (s.slot_mask >> i) & 1;
    slots.push_back({{"slot", slot},
                     {"present", present},
                     {"length", s.cert_len[static_cast<std::size_t>(i)]}});
    filled +=
        (filled.empty() ? "" : ", ") + std::to_string(slot) + ":" +
        (present ? std::to_string(s.cert_len[static_cast<std::size_t>(i)]) + " bytes" : "empty");
  }
  out.field("locked", "Chain", s.locked, s.locked ? "LOCKED" : "unlocked");
  out.field("slot_mask", "Slot mask", s.slot_mask);
  out.field("slots", "Chain slots", slots, filled);
  out.field("org_cert_present", "Device certificate", s.org_cert_present);
  out.field("chain_hash", "Chain hash", to_hex(s.chain_hash));
}

void run_lock(Invocation &inv) {
  // Confirmation comes before the PIN prompt and before the device is opened, as the step cannot
  // be undone.
  confirm(
      "Locking the certificate chain is irreversible: slots 2 and 4-7 can never be written again.",
      inv.has("yes"));
  const Secret pin = read_command_pin(inv);
  OpenDevice dev;
  const client::SecureBytes token = uv_token(*dev, pin);
  set_step("cert_chain_lock");
  const client::ChainLock lock = dev->cert_chain_lock(token);
  // The constant true is enough: a failed lock leaves by exception and never gets here.
  inv.out().field("locked", "Chain", true, "LOCKED");
  inv.out().field("slot_mask", "Slot mask", lock.slot_mask);
  inv.out().field("chain_hash", "Chain hash", to_hex(lock.chain_hash));
}

}  // namespace

void add_cert_commands(std::vector<CommandSpec> &table) {
  std::vector<OptionSpec> inject = pin_options();
  inject.push_back({"raw", "", "write the file's bytes as they are (no X.509 check)"});
  std::vector<OptionSpec> lock = pin_options();
  lock.push_back({"yes", "", "do not ask for confirmation"});
  // Minimum and maximum are equal, so the parser lets through exactly two arguments; run_inject
  // indexes args[0] and args[1] without a check of its own.
  table.push_back({"cert", "inject", "SLOT FILE", 2, 2, inject,
                   "write a certificate (DER or PEM file) into a slot",
                   "Slots: 1 factory, 2 device (organisation) certificate, 4 root CA,\n"
                   "5 intermediate CA, 6 issuing CA, 7 second issuing CA. Slots 2 and 4-7 need\n"
                   "the PIN (a UV token); set it first with 'pin set'. A locked chain refuses\n"
                   "with CERT_LOCKED.",
                   run_inject});
  table.push_back({"cert",
                   "read",
                   "SLOT",
                   1,
                   1,
                   {{"out", "FILE", "write the certificate to FILE (DER unless --pem)"},
                    {"pem", "", "with --out: write PEM"}},
                   "read a certificate slot (1, 2, 4-7) and show it as PEM",
                   "",
                   run_read});
  table.push_back({"cert",
                   "status",
                   "",
                   0,
                   0,
                   {},
                   "show the chain slots, lock state and chain hash",
                   "",
                   run_status});
  table.push_back({"cert", "lock", "", 0, 0, lock,
                   "lock the certificate chain for good (asks for confirmation)",
                   "IRREVERSIBLE. Needs slots 2, 4, 5 and 6 filled (CHAIN_INCOMPLETE otherwise).\n"
                   "Asks to type YES on the terminal unless --yes is given.",
                   run_lock});
}

}  // namespace hexra::tolk_tool
