// device init: the device's reset (asks for confirmation).
#include "commands.h"
#include "confirm.h"
#include "device.h"

namespace hexra::tolk_tool {
namespace {

// Resets the device after the user has confirmed it, then reports what was removed. The
// confirmation comes before the device is opened, and --yes is handed to it as the answer given in
// advance.
void run_init(Invocation &inv) {
  confirm(
      "Initialising the device removes its PIN, application keys and counters "
      "(on a development image also the certificate chain).",
      inv.has("yes"));
  OpenDevice dev;
  set_step("get_info");
  // The build flags are read before the reset and serve only the report; device_init is called the
  // same way for both kinds of image.
  const bool dev_image = client::is_dev_image(dev->get_info().build_flags);
  set_step("device_init");
  dev->device_init();
  inv.out().field("initialised", "Device initialised", true);
  // Derived from the image type, not read back from the device after the reset.
  inv.out().field("chain_cleared", "Chain cleared", dev_image,
                  dev_image ? "yes (development image)" : "no (production image keeps it)");
}

}  // namespace

void add_device_commands(std::vector<CommandSpec> &table) {
  table.push_back({"device",
                   "init",
                   "",
                   0,
                   0,
                   {{"yes", "", "do not ask for confirmation"}},
                   "initialise the device (asks for confirmation)",
                   "Asks to type YES on the terminal unless --yes is given.",
                   run_init});
}

}  // namespace hexra::tolk_tool
