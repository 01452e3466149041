// pin set | change | verify. PINs come from a file, standard input or the
// terminal (pin_input.h); the PIN hash travels encrypted (uv_session.h).
#include "client/tolk_error.h"
#include "client/uv_session.h"
#include "commands.h"
#include "device.h"

namespace hexra::tolk_tool {
namespace {

// The new PIN is read in full, and typed twice on a terminal, before OpenDevice is constructed, so
// a missing file or a mismatch ends the command with the device still unopened.
void run_set(Invocation &inv) {
  set_step("reading the new PIN");
  const Secret pin = read_new_pin(pin_source(inv), "New HSM PIN: ");
  OpenDevice dev;
  set_step("setting the PIN");
  client::auth_setup(*dev, pin.view());
  inv.out().field("pin_set", "PIN set", true);
}

void run_change(Invocation &inv) {
  // Only records the two options; nothing is read until read_new_pin gets this source below.
  const PinSource next{inv.value("new-pin-file"), inv.has("new-pin-stdin")};
  // The current PIN has to be read first. With --pin-stdin and --new-pin-stdin together, the two
  // reads take consecutive lines of one input: "1111" then "2222" means old PIN 1111 and new PIN
  // 2222, and swapping the calls would swap the PINs.
  const Secret old_pin = read_command_pin(inv);
  set_step("reading the new PIN");
  const Secret new_pin = read_new_pin(next, "New HSM PIN: ");
  OpenDevice dev;
  set_step("changing the PIN");
  client::auth_update(*dev, old_pin.view(), new_pin.view());
  inv.out().field("pin_changed", "PIN changed", true);
}

void run_verify(Invocation &inv) {
  const Secret pin = read_command_pin(inv);
  OpenDevice dev;
  // The returned token is dropped because the command needs no further operation. There is no
  // result to test either: the report line below is reached only when uv_token returns without an
  // exception.
  uv_token(*dev, pin);
  inv.out().field("pin_verified", "PIN verified", true);
}

}  // namespace

void add_pin_commands(std::vector<CommandSpec> &table) {
  // pin_options() supplies the options for the current PIN; the pair for the new one is appended
  // before the list goes into the "change" entry.
  std::vector<OptionSpec> change = pin_options();
  change.push_back({"new-pin-file", "FILE", "read the new PIN from the first line of FILE"});
  change.push_back({"new-pin-stdin", "",
                    "read the new PIN from the next line of standard input "
                    "(after the current PIN with --pin-stdin)"});
  // The options are spelled out instead of taken from pin_options(), because for "set" the same
  // two names mean the new PIN. That is why run_set passes pin_source to read_new_pin.
  table.push_back({"pin",
                   "set",
                   "",
                   0,
                   0,
                   {{"pin-file", "FILE", "read the new PIN from the first line of FILE"},
                    {"pin-stdin", "", "read the new PIN from the first line of standard input"}},
                   "set the first PIN of a device that has none",
                   "Without --pin-file or --pin-stdin the PIN is asked for twice on the terminal.\n"
                   "A device that already has a PIN refuses with UV_ALREADY_SET.",
                   run_set});
  table.push_back({"pin", "change", "", 0, 0, change,
                   "change the PIN: prove the current one and set a new one",
                   "The current PIN comes from --pin-file / --pin-stdin or the terminal, the new\n"
                   "one from --new-pin-file / --new-pin-stdin or the terminal (asked twice).",
                   run_change});
  table.push_back({"pin", "verify", "", 0, 0, pin_options(),
                   "verify the PIN (a wrong PIN uses up one retry)",
                   "A wrong PIN fails with the device status and the retries left.", run_verify});
}

}  // namespace hexra::tolk_tool
