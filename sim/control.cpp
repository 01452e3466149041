/*
 * Turns one text command line into an action on the running server and a reply message.
 * handle_control splits the line, finds the matching row of kCommands, checks the argument count
 * and calls the row's handler with the remaining words. A typical handler looks up its device,
 * parses its numbers or hex bytes, and then acts on the server, the device's fault plan, its key
 * slots or its TOLK engine. Bad input is reported by throwing ControlError, which handle_control
 * turns into an error reply, so handlers validate everything before they change anything.
 */
#include "control.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/numbers.h"
#include "control_protocol.h"
#include "features/engine/key_slots.h"
#include "features/tolk/machine.h"
#include "hex.h"
#include "server.h"

namespace hexra::sim {

namespace {

using Args = std::span<const std::string_view>;

struct ControlCommand {
  std::string_view name;
  std::string_view synopsis;  // arguments, S naming a device by serial (or name)
  // Exact number of words after the name. Handlers index args without checking, so this must cover
  // the highest index they read.
  std::size_t arg_count;
  std::string (*run)(Server &server, Args args);
};

// Most commands name a device first.
std::size_t device_arg(Server &server, std::string_view name) {
  // The result is an index into the server's devices, which serves both the plug calls and
  // server.device().
  auto index = server.find_device(name);
  if (!index) {
    throw ControlError("no device " + std::string(name));
  }
  return *index;
}

// The limit is inclusive. Callers choose it so that the value fits the narrower type they cast to,
// such as 0xFF for a std::uint8_t; raising a limit means checking that cast too.
std::uint64_t number_arg(std::string_view text, std::uint64_t max, std::string_view what) {
  auto value = parse_unsigned(text, max);
  if (!value) {
    throw ControlError("bad " + std::string(what) + " '" + std::string(text) + "' (0.." +
                       std::to_string(max) + ", decimal or 0x hex)");
  }
  return *value;
}

std::string list(Server &server, Args) {
  std::string out;
  for (std::size_t i = 0; i < server.device_count(); ++i) {
    const DeviceConfig &config = server.device(i).config();
    out += config.name + " " + hex4(config.vendor_id) + ":" + hex4(config.product_id) +
           (server.plugged(i) ? " plugged\n" : " unplugged\n");
  }
  return out;
}

std::string unplug(Server &server, Args args) {
  std::size_t index = device_arg(server, args[0]);
  // Unplugging twice is an error rather than a no-op, so a test script learns that its idea of the
  // device's state is wrong.
  if (!server.plugged(index)) {
    throw ControlError(std::string(args[0]) + " is unplugged already");
  }
  server.unplug(index);
  return {};
}

std::string unplug_after(Server &server, Args args) {
  std::size_t index = device_arg(server, args[0]);
  if (!server.plugged(index)) {
    throw ControlError(std::string(args[0]) + " is unplugged already");
  }
  // The count is parsed before the server is called, so a bad number leaves the device as it was.
  server.unplug_after(index, number_arg(args[1], 1000000, "report count"));
  return {};
}

std::string replug(Server &server, Args args) {
  std::size_t index = device_arg(server, args[0]);
  if (server.plugged(index)) {
    throw ControlError(std::string(args[0]) + " is plugged already");
  }
  server.replug(index);
  return {};
}

std::string delay(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  // The upper limit is one hour.
  faults.set_delay(std::chrono::milliseconds(number_arg(args[1], 3600000, "milliseconds")));
  return {};
}

std::string fail(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  // Both numbers are parsed before fail_next runs, so a bad status does not leave half a fault
  // planned.
  auto count = static_cast<unsigned>(number_arg(args[1], 1000000, "count"));
  auto code = static_cast<std::uint8_t>(number_arg(args[2], 0xFF, "status"));
  faults.fail_next(count, code);
  return {};
}

std::string fail_after(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  auto after = static_cast<unsigned>(number_arg(args[1], 1000000, "frames"));
  auto count = static_cast<unsigned>(number_arg(args[2], 1000000, "count"));
  auto code = static_cast<std::uint8_t>(number_arg(args[3], 0xFF, "status"));
  // The command line puts the frame count first, but fail_next takes it last: "fail-after S 3 2
  // 0x10" becomes fail_next(2, 0x10, 3).
  faults.fail_next(count, code, after);
  return {};
}

std::string cut(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  // At most 1 MiB (1048576 bytes).
  faults.cut_next(static_cast<std::size_t>(number_arg(args[1], 1 << 20, "byte count")));
  return {};
}

std::string cut_after(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  auto after = static_cast<unsigned>(number_arg(args[1], 1000000, "frames"));
  // As with fail_next, the frames to wait come last in the call although they come first in the
  // command.
  faults.cut_next(static_cast<std::size_t>(number_arg(args[2], 1 << 20, "byte count")), after);
  return {};
}

std::string garbage_after(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  faults.garbage_next(static_cast<unsigned>(number_arg(args[1], 1000000, "frames")));
  return {};
}

std::string garbage(Server &server, Args args) {
  server.device(device_arg(server, args[0])).faults().garbage_next();
  return {};
}

std::string drop(Server &server, Args args) {
  server.device(device_arg(server, args[0])).faults().drop_next();
  return {};
}

std::string script(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  auto bytes = parse_hex(args[1]);
  // Unreadable hex, an empty script and one longer than four maximum-size frames get the same
  // error. The null test must stay first, since the other two dereference the result.
  if (!bytes || bytes->empty() || bytes->size() > 4 * kFrameMaxSize) {
    throw ControlError("bad hex bytes (1.." + std::to_string(4 * kFrameMaxSize) + " bytes)");
  }
  faults.script_next(std::move(*bytes));
  return {};
}

std::string refuse_after(Server &server, Args args) {
  FaultPlan &faults = server.device(device_arg(server, args[0])).faults();
  auto after = static_cast<unsigned>(number_arg(args[1], 1000000, "frames"));
  auto code = static_cast<std::uint8_t>(number_arg(args[2], 0xFF, "status"));
  // Unlike fail_next and cut_next, this call takes the frame count first.
  faults.refuse_after(after, code);
  return {};
}

std::string stats(Server &server, Args args) {
  const DeviceCounters &c = server.device(device_arg(server, args[0])).counters();
  return "frames=" + std::to_string(c.frames) + " reports_in=" + std::to_string(c.reports_in) +
         " reports_out=" + std::to_string(c.reports_out) +
         " bad_frames=" + std::to_string(c.bad_frames) + "\n";
}

// The timing model: pacing mode and the device time given so far, which a
// benchmark adds to the reports' 1 ms each for its floor.
std::string timing(Server &server, Args args) {
  Device &device = server.device(device_arg(server, args[0]));
  // The cast truncates to whole microseconds: 1500 ns is printed as 1.
  auto device_us =
      std::chrono::duration_cast<std::chrono::microseconds>(device.counters().device_time);
  bool paced = device.config().usb_timing == UsbTiming::FullSpeed;
  return std::string("usb=") + (paced ? "full-speed" : "none") +
         " device_us=" + std::to_string(device_us.count()) + "\n";
}

// Shared by the TOLK commands. The engine is found through the device's config and state, and an
// unknown device name throws before any engine is touched.
tolk::Engine &tolk_engine(Server &server, std::string_view name) {
  Device &device = server.device(device_arg(server, name));
  return tolk::engine_for(device.config(), device.state());
}

// The button: ends the oldest presence wait, or is remembered for the next.
std::string press(Server &server, Args args) {
  tolk_engine(server, args[0]).press();
  return {};
}

std::string advance(Server &server, Args args) {
  tolk::Engine &engine = tolk_engine(server, args[0]);
  // The limit of 2^40 ms keeps the step far from the top of the 64-bit range.
  engine.advance(number_arg(args[1], 1ull << 40, "milliseconds"));
  return {};
}

std::string info(Server &server, Args args) { return tolk_engine(server, args[0]).describe(); }

// The TOLK engine's live secrets, for tests that look for them in the memory
// of the programs that talked to the device.
std::string secrets(Server &server, Args args) {
  return tolk_engine(server, args[0]).describe_secrets();
}

// Fills a key slot of the crypto engines (key types 1, 5 and 6, slots 0-15).
std::string key_put(Server &server, Args args) {
  Device &device = server.device(device_arg(server, args[0]));
  auto type = static_cast<std::uint8_t>(number_arg(args[1], 0xFF, "key type"));
  auto slot = static_cast<std::size_t>(number_arg(args[2], 0xFF, "slot"));
  // The type and slot are checked as a pair before the key is parsed, so with several bad
  // arguments the slot error is the one reported. Both casts above are exact because number_arg
  // stops at 0xFF.
  if (!engine::key_slot_exists(type, slot)) {
    throw ControlError("no key slot " + std::to_string(slot) + " of key type " +
                       std::to_string(type) + " (key types 1, 5 and 6 have slots 0-" +
                       std::to_string(engine::kSymmetricSlots - 1) + ")");
  }
  auto key = parse_hex(args[3]);
  // An empty key is refused, so this command cannot be used to clear a slot.
  if (!key || key->empty() || key->size() > engine::kSymmetricKeyMax) {
    throw ControlError("bad key hex (1.." + std::to_string(engine::kSymmetricKeyMax) + " bytes)");
  }
  engine::write_key_slot(device.state(), type, slot, *key);
  return {};
}

// Touches no state. Its empty output becomes a bare "ok" reply, which is what run_wait looks for.
std::string ping(Server &, Args) { return {}; }

std::string quit(Server &server, Args) {
  // The handler returns normally after stop(), so handle_control still builds an ok reply for the
  // client.
  server.stop();
  return {};
}

// Declared ahead because kCommands refers to help and help walks kCommands.
std::string help(Server &server, Args);

// Names must be unique: the search stops at the first match, even when its argument count is
// wrong. The synopsis is only text for help and usage errors, so it has to be kept in step with
// the count beside it by hand.
constexpr ControlCommand kCommands[] = {
    {"list", "", 0, list},
    {"unplug", "S", 1, unplug},
    {"unplug-after", "S K", 2, unplug_after},
    {"replug", "S", 1, replug},
    {"delay", "S MS", 2, delay},
    {"fail", "S N STATUS", 3, fail},
    {"fail-after", "S K N STATUS", 4, fail_after},
    {"short", "S BYTES", 2, cut},
    {"short-after", "S K BYTES", 3, cut_after},
    {"garbage", "S", 1, garbage},
    {"garbage-after", "S K", 2, garbage_after},
    {"drop", "S", 1, drop},
    {"script", "S HEX", 2, script},
    {"refuse-after", "S K STATUS", 3, refuse_after},
    {"stats", "S", 1, stats},
    {"timing", "S", 1, timing},
    {"press", "S", 1, press},
    {"advance", "S MS", 2, advance},
    {"info", "S", 1, info},
    {"secrets", "S", 1, secrets},
    {"key-put", "S TYPE SLOT HEX", 4, key_put},
    {"ping", "", 0, ping},
    {"quit", "", 0, quit},
    {"help", "", 0, help},
};

std::string help(Server &, Args) {
  std::string out;
  for (const ControlCommand &command : kCommands) {
    out += std::string(command.name);
    // Commands without arguments are listed without a trailing blank.
    if (!command.synopsis.empty()) {
      out += " " + std::string(command.synopsis);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string handle_control(Server &server, std::string_view line) {
  // The words are views into line, so a handler that wants to keep an argument beyond this call
  // must copy it.
  std::vector<std::string_view> words = split_words(line);
  if (words.empty()) {
    return format_error_reply("empty command");
  }
  for (const ControlCommand &command : kCommands) {
    if (command.name != words[0]) {
      continue;
    }
    // The first word is the command itself: "delay S 50" has three words and two arguments.
    if (words.size() - 1 != command.arg_count) {
      return format_error_reply("usage: " + std::string(command.name) + " " +
                                std::string(command.synopsis));
    }
    // Exceptions derived from std::exception end here as error replies, so a failing command does
    // not unwind into the caller.
    try {
      // Dropping the command name makes args[0] the first argument, usually the device.
      return format_ok_reply(command.run(server, Args(words).subspan(1)));
    } catch (const ControlError &error) {
      // ControlError derives from std::exception, so it must be caught first; otherwise its
      // message would gain the "failed:" prefix meant for unexpected errors.
      return format_error_reply(error.what());
    } catch (const std::exception &error) {
      return format_error_reply(std::string(command.name) + " failed: " + error.what());
    }
  }
  return format_error_reply("unknown command " + std::string(words[0]) + " (try help)");
}

}  // namespace hexra::sim
