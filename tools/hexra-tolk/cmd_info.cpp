// info: identity, state and session capabilities. counters: the DIK counter
// and the signature counters of the application keys.
#include <string>

#include "client/hex.h"
#include "client/loader.h"
#include "client/tolk_error.h"
#include "commands.h"
#include "device.h"

namespace hexra::tolk_tool {

using client::parse_hex;
using client::to_hex;
namespace {

// Shows the device's identity and state, and its signature counters, without asking for a PIN. The
// info command takes one get_info answer, turns its packed or coded fields into text through the
// small helpers, and then makes a separate query for the session capabilities. The counters
// command reads the DIK counter first, then one counter for each chosen application key.
std::string version_text(std::uint32_t v) {
  // The low two bytes are the minor and patch numbers and everything above them is the major
  // number: 0x00000401 gives "0.4.1" and 0x00010203 gives "1.2.3".
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

std::string proto_text(const client::ProtoVersion &v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string pin_state(std::uint8_t uv_status) {
  // Only 0 and 2 have a text of their own; any other value reads as "set". run_info reports the
  // raw number beside this text, so the exact value is not lost.
  switch (uv_status) {
    case 0: return "not set";
    case 2: return "locked";
    default: return "set";
  }
}

// The serial field as text when it is printable, else hex.
std::string serial_text(const std::array<std::uint8_t, SERIAL_LEN> &serial) {
  // The text ends at the first zero byte, and bytes after it are not examined: 'A', 'B', 0, 0xff
  // gives "AB". An unprintable byte before any zero switches to the hex of the whole field,
  // including what was already collected. A field that starts with zero gives an empty text.
  std::string text;
  for (std::uint8_t b : serial) {
    if (b == 0) break;
    if (b < 0x20 || b > 0x7e) return to_hex(serial);
    text.push_back(static_cast<char>(b));
  }
  return text;
}

// The bits are tested independently, so several names can appear, in this fixed order; with none
// of the three bits set the array is empty.
Json policy_names(std::uint8_t policies) {
  Json names = Json::array();
  if (policies & SIGN_POLICY_DIRECT) names.push_back("direct");
  if (policies & SIGN_POLICY_CACHED) names.push_back("cached");
  if (policies & SIGN_POLICY_NONE) names.push_back("none");
  return names;
}

void run_info(Invocation &inv) {
  OpenDevice dev;
  Report &out = inv.out();
  set_step("get_info");
  const client::DeviceInfo info = dev->get_info();
  // A missing USB serial is shown as an empty text, so the field is present in every report.
  out.field("usb_serial", "USB serial", dev->usb_serial_utf8().value_or(""));
  out.field("serial", "Device serial", serial_text(info.serial));
  out.field("device_status", "Device status", info.device_status);
  out.field("tolk_version", "TOLK version", version_text(info.tolk_version));
  out.field("protocol_version", "Protocol version", proto_text(info.proto_ver));
  out.field("library_version", "Library version", client::lib_version());
  out.field("dev_image", "Development image", client::is_dev_image(info.build_flags));
  out.field("pin", "PIN", pin_state(info.uv_status));
  out.field("uv_status", "UV status", info.uv_status);
  out.field("uv_methods", "UV methods", info.uv_methods);
  out.field("up_methods", "UP methods", info.up_methods);
  out.field("dik_alg", "DIK algorithm", info.dik_alg);
  out.field("org_cert_present", "Device certificate", info.org_cert_present);
  out.field("factory_cert_present", "Factory certificate", info.factory_cert_present);
  // The comparison uses the packed version numbers directly, which works because the major number
  // sits in the highest bits.
  out.field("user_info_supported", "Key user info",
            info.tolk_version >= ASK_USER_INFO_MIN_TOLK_VERSION,
            info.tolk_version >= ASK_USER_INFO_MIN_TOLK_VERSION ? "supported" : "not supported");
  set_step("get_session_capabilities");
  // Only this query may fail without ending the command; an error from get_info above still does.
  // The call throws before any session field is added, so the report holds either the three
  // capability fields or the error field.
  try {
    const client::SessionCapabilities caps = dev->get_session_capabilities();
    Json policies = policy_names(caps.sign_policies);
    out.field("sign_policies", "Session policies", policies);
    out.field("max_uv_window_ms", "Max UV window (ms)", caps.max_uv_window_ms);
    out.field("max_up_window_ms", "Max UP window (ms)", caps.max_up_window_ms);
  } catch (const client::TolkError &e) {
    // A device too old for signing sessions still has its information shown.
    out.field("session_capabilities_error", "Sessions", e.what());
  }
}

void run_counters(Invocation &inv) {
  OpenDevice dev;
  Report &out = inv.out();
  set_step("get_counter DIK");
  out.field("dik", "DIK counter", dev->get_counter(CTR_DIK));
  std::vector<std::string> labels;
  // With --key the list query is skipped and the loop below runs for that one label; the DIK
  // counter is shown either way.
  if (auto key = inv.value("key")) {
    labels.push_back(label_arg(*key));
  } else {
    set_step("ask_list");
    labels = dev->ask_list();
  }
  // Maps each label to its counter and stays an empty object when the device has no application
  // keys. Each label costs one device call, and a failure on one of them ends the command.
  Json keys = Json::object();
  for (const std::string &label : labels) {
    // The label is part of the step name, which tells the calls of this loop apart.
    set_step("get_counter " + label);
    const std::uint32_t value = dev->get_counter(CTR_ASK, label);
    keys[label] = value;
    out.line("Key " + label + ": " + std::to_string(value));
  }
  out.data("keys", keys);
}

}  // namespace

void add_info_commands(std::vector<CommandSpec> &table) {
  table.push_back({"info",
                   "",
                   "",
                   0,
                   0,
                   {},
                   "show the device's identity, state and signing-session capabilities",
                   "Needs no PIN. 'PIN' is 'not set', 'set' or 'locked'; 'Key user info' tells\n"
                   "whether the device stores user info (account bindings) with new keys.",
                   run_info});
  table.push_back({"counters",
                   "",
                   "",
                   0,
                   0,
                   {{"key", "LABEL", "only this application key's counter"}},
                   "show the DIK counter and the signature counter of each application key",
                   "",
                   run_counters});
}

}  // namespace hexra::tolk_tool
