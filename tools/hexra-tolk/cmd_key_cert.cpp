// keys cert | cert-verify: the application-key certificate, and its check
// against the device identity key and (optionally) the account key.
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

// Reads an application key's certificate, and either hands out its bytes or checks them. The check
// gathers its inputs first: the account key and saved certificate from files, then the DIK public
// key from the device. It goes through the DIK signature, the label and the account binding in
// turn, folding each result into one verdict. A failed check does not stop the later ones; the
// error is thrown only after everything has been reported.
client::Bytes read_key_cert(client::TolkDevice &dev, const std::string &label) {
  set_step("reading the key certificate");
  return dev.cert_read(CERT_ASK, label);
}

void run_cert(Invocation &inv) {
  const std::string label = label_arg(inv.args[0]);
  OpenDevice dev;
  const client::Bytes cert = read_key_cert(*dev, label);
  Report &out = inv.out();
  out.field("label", "Key", label);
  out.field("length", "Length", cert.size());
  // The bytes go either to the file or into the report as hex, never both, and they are not parsed
  // or verified here.
  if (auto path = inv.value("out")) {
    write_file(*path, cert);
    out.field("written_to", "Written to", *path);
  } else {
    out.field("certificate", "Certificate (hex)", to_hex(cert));
  }
}

void run_cert_verify(Invocation &inv) {
  const std::string label = label_arg(inv.args[0]);
  // Stays null without --account-pub, which later means that the binding signature is not checked.
  // Both files are loaded before the device is opened, so an unreadable one ends the command
  // early.
  PkeyPtr account;
  if (auto path = inv.value("account-pub")) account = load_public_key(*path);
  std::optional<client::Bytes> file;
  if (auto path = inv.value("cert-file")) file = read_file(*path);

  OpenDevice dev;
  // A saved certificate replaces only the certificate read. The device is still needed for its DIK
  // public key, so a file saved from another device fails the signature check.
  const client::Bytes raw = file ? *file : read_key_cert(*dev, label);
  set_step("dik_pubkey_read");
  const client::Bytes dik = dev->dik_pubkey_read();
  set_step("checking the key certificate");
  Report &out = inv.out();
  const KeyCert cert = parse_key_cert(raw);
  const bool valid = client::key_certificate_verifies(cert, dik);
  out.field("label", "Key", label);
  out.field("dik_public_key", "DIK public key", to_hex(dik));
  out.field("public_key", "Public key", to_hex(cert.public_key));
  out.field("certificate_valid", "DIK signature", valid, valid ? "valid" : "INVALID");
  bool all_valid = valid;
  // A certificate that carries no label passes this step; only a label that differs from the
  // requested one counts as a failure.
  if (cert.label && *cert.label != label) {
    out.field("certificate_label", "Certificate label", *cert.label, *cert.label + " (MISMATCH)");
    all_valid = false;
  }
  std::optional<BindingStatement> binding;
  if (cert.user_info) binding = read_binding(*cert.user_info);
  // Empty in two cases: the certificate has no user info, or read_binding found no statement in
  // it.
  if (!binding) {
    out.field("did", "Bound DID", nullptr, "none");
    // A key without a binding is acceptable by itself. It becomes a failure only when an account
    // key was given, because then there is no signature to check against it.
    if (account) {
      out.field("account_signature_valid", "Account signature", false, "INVALID (no binding)");
      all_valid = false;
    }
  } else {
    out.field("did", "Bound DID", did_text(binding->did));
    out.field("binding_timestamp_ms", "Binding time (ms)", binding->timestamp_ms);
    if (account) {
      // The label from the command line goes into the check, not the one in the certificate, so a
      // binding signed for a different label does not verify.
      const bool ok = verify_binding(*binding, label, account.get());
      out.field("account_signature_valid", "Account signature", ok, ok ? "valid" : "INVALID");
      all_valid = all_valid && ok;
    } else {
      // Null keeps "not checked" apart from false, and the verdict is left as it was: the DID is
      // shown, but nothing has confirmed it.
      out.field("account_signature_valid", "Account signature", nullptr,
                "not checked (no --account-pub)");
    }
  }
  // Stored before the throw, so the report already holds the verdict when the error leaves this
  // function.
  out.data("verified", all_valid);
  if (!all_valid) throw VerifyError("the certificate of " + label + " does not verify");
}

}  // namespace

void add_key_cert_commands(std::vector<CommandSpec> &table) {
  table.push_back({"keys",
                   "cert",
                   "LABEL",
                   1,
                   1,
                   {{"out", "FILE", "write the certificate's bytes to FILE"}},
                   "read an application key's certificate (body and DIK signature)",
                   "",
                   run_cert});
  table.push_back(
      {"keys",
       "cert-verify",
       "LABEL",
       1,
       1,
       {{"account-pub", "FILE",
         "PEM public (or private) account key: also verify the binding signature"},
        {"cert-file", "FILE", "check this saved certificate instead of the one on the device"}},
       "verify an application key's certificate against the device identity key",
       "Reads the certificate (or --cert-file) and the DIK public key, verifies the\n"
       "ECDSA P-256/SHA-256 signature over \"TOLK-AC1\" || body, shows the public key and,\n"
       "when the user info holds an account binding, the DID (did:tevaro:<32 hex>). With\n"
       "--account-pub the binding signature over \"TOLK-BIND1\" || DID || timestamp ||\n"
       "LABEL is verified too. Any check that fails gives exit code 3.",
       run_cert_verify});
}

}  // namespace hexra::tolk_tool
