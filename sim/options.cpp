/*
 * Turns the serve command line into ServeOptions and throws UsageError at the first fault. One
 * pass over the arguments collects the settings shared by the devices and one DeviceSpec per
 * --serial or --device, whose items parse_device_spec and tolk_item fill in. A second pass
 * completes each spec, applies the shared settings and refuses duplicate names. Because of this
 * split, a shared option works the same before and after the devices it applies to.
 */
#include "options.h"

#include <set>
#include <stdexcept>

#include "common/numbers.h"
#include "common/utf8.h"

namespace hexra::sim {

namespace {

// A device as far as its items have been read. no_serial and name stay outside config until
// finish() has checked that they agree with the serial.
struct DeviceSpec {
  DeviceConfig config;
  bool no_serial = false;
  std::optional<std::string> name;
};

// The 0xFFFF limit in the parse is what keeps the narrowing cast from losing bits.
std::uint16_t id_value(std::string_view key, std::string_view text) {
  auto value = parse_unsigned(text, 0xFFFF);
  if (!value) {
    throw UsageError("bad " + std::string(key) + " '" + std::string(text) + "'");
  }
  return static_cast<std::uint16_t>(*value);
}

// "M.m.p" (each 0..255) as 0x00MMmmpp, or "M.m" (each 0..255) as 0xMMmm.
std::optional<std::uint32_t> dotted_version(std::string_view text, std::size_t parts) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    std::size_t dot = text.find('.');
    bool last = i + 1 == parts;
    // A dot must follow each part but the last. "1.2" therefore fails when three parts are wanted,
    // and "1.2.3" when two are.
    if (last != (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    auto part = parse_unsigned(text.substr(0, dot), 255);
    if (!part) {
      return std::nullopt;
    }
    // Each part shifts the earlier ones up by a byte: "1.2.3" becomes 0x010203.
    value = (value << 8) | static_cast<std::uint32_t>(*part);
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return value;
}

// max must fit in 32 bits, or the cast at the end would drop the upper part.
std::uint32_t number_item(std::string_view key, std::string_view text, std::uint64_t max) {
  auto value = parse_unsigned(text, max);
  if (!value) {
    throw UsageError("bad " + std::string(key) + " '" + std::string(text) + "'");
  }
  return static_cast<std::uint32_t>(*value);
}

// The TOLK items of a device SPEC; false when the item is not one of them.
bool tolk_item(std::string_view key, std::string_view value, bool has_value, TolkProfile &tolk) {
  // dev adds bit 0 to the flags, while flags=N replaces them all, so order counts: "flags=2,dev"
  // gives 3 and "dev,flags=2" gives 2.
  if (key == "dev" && !has_value) {
    tolk.build_flags |= 1u;
    return true;
  }
  if (!has_value) {
    return false;
  }
  if (key == "tolk" || key == "proto") {
    auto version = dotted_version(value, key == "tolk" ? 3 : 2);
    if (!version) {
      throw UsageError("bad " + std::string(key) + " version '" + std::string(value) + "'");
    }
    if (key == "tolk") {
      tolk.tolk_version = *version;
    } else {
      // Two parts of at most 255 each fit in 16 bits, so the cast loses nothing.
      tolk.protocol = static_cast<std::uint16_t>(*version);
    }
  } else if (key == "policies") {
    tolk.sign_policies = static_cast<std::uint8_t>(number_item(key, value, 7));
  } else if (key == "flags") {
    tolk.build_flags = static_cast<std::uint8_t>(number_item(key, value, 0xFF));
  } else if (key == "uvmax") {
    tolk.max_uv_window_ms = number_item(key, value, 0xFFFFFFFF);
  } else if (key == "upmax") {
    tolk.max_up_window_ms = number_item(key, value, 0xFFFFFFFF);
  } else if (key == "button") {
    tolk.button_timeout_ms = number_item(key, value, kMaxButtonTimeoutMs);
  } else {
    return false;
  }
  return true;
}

// Serials and names are control-command words: UTF-8, no blanks or controls.
void check_word(std::string_view what, std::string_view text, std::size_t max_chars) {
  auto chars = decode_utf8(text);
  if (!chars || chars->empty()) {
    throw UsageError(std::string(what) + " must be non-empty UTF-8");
  }
  for (char32_t c : *chars) {
    if (c <= 0x20 || c == 0x7F) {
      throw UsageError(std::string(what) + " '" + std::string(text) +
                       "' holds a blank or control character");
    }
  }
  // The limit counts code points, not bytes: twelve two-byte letters take 24 bytes and still pass
  // a limit of 12.
  if (chars->size() > max_chars) {
    throw UsageError(std::string(what) + " '" + std::string(text) + "' is longer than " +
                     std::to_string(max_chars) + " characters" +
                     (max_chars == kMaxSerialChars ? " (--allow-long-serials permits it)" : ""));
  }
}

// Items of SPEC override what `device` holds already.
DeviceSpec parse_device_spec(std::string_view spec, DeviceSpec device) {
  std::string_view rest = spec;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Without a comma the item is the whole remainder and the loop ends. A trailing comma also
    // ends it, but an empty item between two commas reaches the throw below.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (key == "noserial" && eq == std::string_view::npos) {
      device.no_serial = true;
    } else if (key == "serial" && eq != std::string_view::npos) {
      device.config.serial = std::string(value);
    } else if (key == "name" && eq != std::string_view::npos) {
      device.name = std::string(value);
    } else if (key == "vid" && eq != std::string_view::npos) {
      device.config.vendor_id = id_value(key, value);
    } else if (key == "pid" && eq != std::string_view::npos) {
      device.config.product_id = id_value(key, value);
    } else if (tolk_item(key, value, eq != std::string_view::npos, device.config.tolk)) {
      // tolk_item has already stored the value; its false result leads to the error below.
      continue;
    } else {
      throw UsageError("bad device item '" + std::string(item) + "' in '" + std::string(spec) +
                       "'");
    }
  }
  return device;
}

// Settles the device's identity: either a serial, which also becomes its name, or noserial with a
// name of its own. Mixing the two forms, or giving neither, is an error.
DeviceConfig finish(DeviceSpec spec, std::size_t serial_limit) {
  DeviceConfig config = std::move(spec.config);
  if (spec.no_serial) {
    if (config.serial || !spec.name) {
      throw UsageError("a device with noserial takes name=N and no serial=");
    }
    // Names get the long limit whether or not --allow-long-serials is given; only serials follow
    // that option.
    check_word("name", *spec.name, kMaxLongSerialChars);
    config.name = *spec.name;
  } else {
    if (!config.serial || spec.name) {
      throw UsageError("a device takes serial=S (or noserial with name=N)");
    }
    check_word("serial", *config.serial, serial_limit);
    config.name = *config.serial;
  }
  return config;
}

}  // namespace

ServeOptions parse_serve_options(std::span<const std::string_view> args, std::uint16_t default_vid,
                                 std::uint16_t default_pid) {
  ServeOptions options;
  bool allow_long = false;
  std::optional<std::uint32_t> button_timeout;
  UsbTiming usb_timing = UsbTiming::None;
  CommandTimes command_times;
  std::vector<DeviceSpec> specs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--allow-long-serials") {
      allow_long = true;
      continue;
    }
    // Tested before the value is looked for, so an unknown option at the end is reported as
    // unknown and not as lacking a value.
    if (arg != "--dir" && arg != "--serial" && arg != "--device" && arg != "--button-timeout-ms" &&
        arg != "--usb-timing" && arg != "--device-time" && arg != "--tcp-port") {
      throw UsageError("unknown option '" + std::string(arg) + "'");
    }
    if (i + 1 == args.size()) {
      throw UsageError(std::string(arg) + " needs a value");
    }
    std::string_view value = args[++i];
    if (arg == "--dir") {
      options.dir = std::string(value);
      continue;
    }
    if (arg == "--button-timeout-ms") {
      button_timeout = number_item("--button-timeout-ms", value, kMaxButtonTimeoutMs);
      continue;
    }
    if (arg == "--tcp-port") {
      options.tcp_port = static_cast<std::uint16_t>(number_item("--tcp-port", value, 65535));
      continue;
    }
    if (arg == "--usb-timing") {
      auto timing = parse_usb_timing(value);
      if (!timing) {
        throw UsageError("bad --usb-timing '" + std::string(value) + "' (none or full-speed)");
      }
      usb_timing = *timing;
      continue;
    }
    if (arg == "--device-time") {
      try {
        add_device_time(command_times, value);
      } catch (const std::invalid_argument &error) {
        // Translated because serve() catches only UsageError around the parsing;
        // std::invalid_argument would pass it by.
        throw UsageError("bad --device-time: " + std::string(error.what()));
      }
      continue;
    }
    DeviceSpec spec;
    spec.config.vendor_id = default_vid;
    spec.config.product_id = default_pid;
    if (arg == "--serial") {
      spec.config.serial = std::string(value);
    } else {
      // The spec goes in with the default ids set, so vid= and pid= replace them only where they
      // are given.
      spec = parse_device_spec(value, std::move(spec));
    }
    specs.push_back(std::move(spec));
  }
  if (options.dir.empty()) {
    throw UsageError("--dir DIR is required");
  }
  std::set<std::string> names;
  for (DeviceSpec &spec : specs) {
    // The serial limit can be chosen only now, since --allow-long-serials may come after the
    // devices.
    DeviceConfig config =
        finish(std::move(spec), allow_long ? kMaxLongSerialChars : kMaxSerialChars);
    // Set after the device's own items were parsed, which is how it wins over button=.
    if (button_timeout) {
      config.tolk.button_timeout_ms = *button_timeout;
    }
    config.usb_timing = usb_timing;
    config.command_times = command_times;
    // Serials and names share one set, so serial=A collides with a noserial device that has
    // name=A.
    if (!names.insert(config.name).second) {
      throw UsageError("two devices named '" + config.name + "'");
    }
    options.devices.push_back(std::move(config));
  }
  return options;
}

}  // namespace hexra::sim
