// keys list | info | generate | delete | disable | enable.
#include <chrono>

#include "account_binding.h"
#include "client/hex.h"
#include "commands.h"
#include "device.h"
#include "ec_keys.h"
#include "errors.h"
#include "key_cert_exit_code.h"

namespace hexra::tolk_tool {

using client::parse_hex;
using client::to_hex;
namespace {

// The device reports 1 for an enabled key and 2 for a disabled one.
std::string key_status_text(std::uint8_t status) {
  // An unknown value is shown by its number, such as "status 7", instead of being treated as an
  // error.
  switch (status) {
    case 1: return "enabled";
    case 2: return "disabled";
    default: return "status " + std::to_string(status);
  }
}

// Asks for the labels once, then for the details of each key in turn, so the number of device
// calls grows with the number of keys. An error on one key ends the whole listing.
void run_list(Invocation &inv) {
  OpenDevice dev;
  set_step("ask_list");
  const std::vector<std::string> labels = dev->ask_list();
  Json keys = Json::array();
  for (const std::string &label : labels) {
    set_step("ask_get_info " + label);
    const client::AskInfo info = dev->ask_get_info(label);
    keys.push_back({{"label", label},
                    {"status", info.status},
                    {"key_type", info.key_type},
                    {"sign_counter", info.sign_counter},
                    {"gen_counter", info.gen_counter}});
    inv.out().line(label + "  (" + key_status_text(info.status) + ", " +
                   std::to_string(info.sign_counter) + " signatures)");
  }
  // The extra line is only for the reader; the "keys" data below is then an empty array.
  if (labels.empty()) inv.out().line("no application keys");
  inv.out().data("keys", keys);
}

void run_info(Invocation &inv) {
  const std::string label = label_arg(inv.args[0]);
  OpenDevice dev;
  set_step("ask_get_info");
  const client::AskInfo info = dev->ask_get_info(label);
  Report &out = inv.out();
  out.field("label", "Label", label);
  out.field("status", "Status", info.status, key_status_text(info.status));
  // The report gets the raw type number together with its text; a type other than P-256 has just
  // the number as its text.
  out.field("key_type", "Key type", info.key_type,
            info.key_type == KEY_ECDSA_P256 ? "ECDSA P-256" : std::to_string(info.key_type));
  out.field("sign_counter", "Signature counter", info.sign_counter);
  out.field("gen_counter", "Generation counter", info.gen_counter);
}

// Takes the wall clock and not a monotonic one, because the value is stored in the binding and
// must mean the same on other machines. It is therefore only as right as the host's clock.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Works from the cheapest check to the lasting change: options and the account key first, then the
// PIN, the device, the binding, the token and at last the generation. An error in any step before
// ask_manage means that no key has been generated.
void run_generate(Invocation &inv) {
  const std::string label = label_arg(inv.args[0]);
  const auto did_arg = inv.value("did");
  const auto key_arg = inv.value("account-key");
  // The DID says what the key is bound to and the account key signs that statement, so one without
  // the other cannot make a binding. From here on, testing did_arg alone covers both.
  if (did_arg.has_value() != key_arg.has_value()) {
    throw UsageError("--did and --account-key go together");
  }
  std::optional<Did> did;
  PkeyPtr account;
  if (did_arg) {
    did = parse_did(*did_arg);
    if (!did) throw UsageError("--did needs 32 hexadecimal digits");
    account = load_private_key(*key_arg);
  }
  const Secret pin = read_command_pin(inv);
  OpenDevice dev;
  std::optional<client::Bytes> user_info;
  if (did) {
    set_step("checking user-info support");
    // Throws when the device cannot store user info, which ends the command before a token is
    // requested or a key is made.
    dev->require_user_info_support();
    // Read once and used for both the signed statement and the report, so the two show the same
    // time.
    const std::uint64_t timestamp = now_ms();
    // The statement is 16 + 8 + 64 = 88 bytes, and padding to 192 adds 104 zero bytes. The label
    // is covered by the signature but is not part of the stored bytes, so a verifier has to supply
    // it, as cert-verify does.
    user_info = client::pad_user_info(
        client::ByteView(make_binding(*did, timestamp, label, account.get())));
    inv.out().field("did", "Bound DID", did_text(*did));
    inv.out().field("binding_timestamp_ms", "Binding time (ms)", timestamp);
  }
  const client::SecureBytes token = uv_token(*dev, pin);
  set_step("generating the key");
  // An unbound key uses the call without user info, not one with an empty or zeroed block.
  if (user_info) {
    dev->ask_manage(token, label, ASK_ACT_GENERATE, KEY_ECDSA_P256, client::ByteView(*user_info));
  } else {
    dev->ask_manage(token, label, ASK_ACT_GENERATE, KEY_ECDSA_P256);
  }
  set_step("reading the key certificate");
  // The public key is taken from the new key's certificate, read back from the device. If this
  // read or the parsing fails, the key already exists and stays on the device.
  const KeyCert cert = parse_key_cert(dev->cert_read(CERT_ASK, label));
  inv.out().field("label", "Generated key", label);
  inv.out().field("public_key", "Public key", to_hex(cert.public_key));
}

// What distinguishes one run_manage command from another: the action code sent to the device, and
// the name and caption of the result field in the report. The label here is that caption, not an
// application key's label.
struct ManageAction {
  std::uint8_t action;
  const char *key;
  const char *label;
};
// These live at namespace scope because run_manage takes them by reference as template arguments,
// which needs objects with static storage.
constexpr ManageAction kDelete{ASK_ACT_DELETE, "deleted", "Deleted"};
constexpr ManageAction kDisable{ASK_ACT_DISABLE, "disabled", "Disabled"};
constexpr ManageAction kEnable{ASK_ACT_ENABLE, "enabled", "Enabled"};

// CommandSpec::run is a plain function pointer that cannot carry extra state, so the action is a
// template argument and each one gets its own function. The label is checked before the PIN is
// asked for, and the result field is added only after ask_manage has returned without an error.
template <const ManageAction &A>
void run_manage(Invocation &inv) {
  const std::string label = label_arg(inv.args[0]);
  const Secret pin = read_command_pin(inv);
  OpenDevice dev;
  const client::SecureBytes token = uv_token(*dev, pin);
  set_step("ask_manage");
  dev->ask_manage(token, label, A.action);
  inv.out().field("label", "Key", label);
  inv.out().field(A.key, A.label, true);
}

}  // namespace

void add_key_commands(std::vector<CommandSpec> &table) {
  std::vector<OptionSpec> generate = pin_options();
  generate.push_back({"did", "HEX32",
                      "bind the key to this account DID (32 hex digits, "
                      "'did:tevaro:' prefix optional)"});
  // Both options are listed as independent ones here; run_generate enforces that they come
  // together.
  generate.push_back(
      {"account-key", "FILE", "PEM P-256 private key of the account; signs the binding"});
  table.push_back({"keys",
                   "list",
                   "",
                   0,
                   0,
                   {},
                   "list the application keys with status and counter",
                   "",
                   run_list});
  table.push_back({"keys",
                   "info",
                   "LABEL",
                   1,
                   1,
                   {},
                   "show one application key's status and counters",
                   "",
                   run_info});
  table.push_back(
      {"keys", "generate", "LABEL", 1, 1, generate,
       "generate an application key (P-256), optionally bound to an account",
       "With --did and --account-key the key's user info holds an 88-byte binding\n"
       "statement, zero-padded to 192 bytes: DID (16 bytes), timestamp in ms (8 bytes,\n"
       "big-endian) and the account key's ECDSA P-256/SHA-256 signature r||s (64 bytes)\n"
       "over \"TOLK-BIND1\" || DID || timestamp || LABEL. The device must support user\n"
       "info (TOLK 0.4.0 or later); an older one is refused before anything is generated.",
       run_generate});
  // Deleting is guarded by the PIN alone: run_manage does not ask for confirmation, and there is
  // no --yes option.
  table.push_back({"keys", "delete", "LABEL", 1, 1, pin_options(), "delete an application key", "",
                   run_manage<kDelete>});
  table.push_back({"keys", "disable", "LABEL", 1, 1, pin_options(),
                   "disable an application key (it stops signing)", "", run_manage<kDisable>});
  table.push_back({"keys", "enable", "LABEL", 1, 1, pin_options(),
                   "enable a disabled application key", "", run_manage<kEnable>});
}

}  // namespace hexra::tolk_tool
