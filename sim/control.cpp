#include "control.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/numbers.h"
#include "control_protocol.h"
#include "features/tolk/engine.h"
#include "hex.h"
#include "server.h"

namespace hexra::sim {

namespace {

using Args = std::span<const std::string_view>;

struct ControlCommand {
  std::string_view name;
  std::string_view synopsis;  // arguments, S naming a device by serial (or name)
  std::size_t argCount;
  std::string (*run)(Server &server, Args args);
};

// Most commands name a device first.
std::size_t deviceArg(Server &server, std::string_view name) {
  auto index = server.findDevice(name);
  if (!index) {
    throw ControlError("no device " + std::string(name));
  }
  return *index;
}

std::uint64_t numberArg(std::string_view text, std::uint64_t max, std::string_view what) {
  auto value = parseUnsigned(text, max);
  if (!value) {
    throw ControlError("bad " + std::string(what) + " '" + std::string(text) + "' (0.." +
                       std::to_string(max) + ", decimal or 0x hex)");
  }
  return *value;
}

std::string list(Server &server, Args) {
  std::string out;
  for (std::size_t i = 0; i < server.deviceCount(); ++i) {
    const DeviceConfig &config = server.device(i).config();
    out += config.name + " " + hex4(config.vendorId) + ":" + hex4(config.productId) +
           (server.plugged(i) ? " plugged\n" : " unplugged\n");
  }
  return out;
}

std::string unplug(Server &server, Args args) {
  std::size_t index = deviceArg(server, args[0]);
  if (!server.plugged(index)) {
    throw ControlError(std::string(args[0]) + " is unplugged already");
  }
  server.unplug(index);
  return {};
}

std::string replug(Server &server, Args args) {
  std::size_t index = deviceArg(server, args[0]);
  if (server.plugged(index)) {
    throw ControlError(std::string(args[0]) + " is plugged already");
  }
  server.replug(index);
  return {};
}

std::string delay(Server &server, Args args) {
  FaultPlan &faults = server.device(deviceArg(server, args[0])).faults();
  faults.setDelay(std::chrono::milliseconds(numberArg(args[1], 3600000, "milliseconds")));
  return {};
}

std::string fail(Server &server, Args args) {
  FaultPlan &faults = server.device(deviceArg(server, args[0])).faults();
  auto count = static_cast<unsigned>(numberArg(args[1], 1000000, "count"));
  auto code = static_cast<std::uint8_t>(numberArg(args[2], 0xFF, "status"));
  faults.failNext(count, code);
  return {};
}

std::string failAfter(Server &server, Args args) {
  FaultPlan &faults = server.device(deviceArg(server, args[0])).faults();
  auto after = static_cast<unsigned>(numberArg(args[1], 1000000, "frames"));
  auto count = static_cast<unsigned>(numberArg(args[2], 1000000, "count"));
  auto code = static_cast<std::uint8_t>(numberArg(args[3], 0xFF, "status"));
  faults.failNext(count, code, after);
  return {};
}

std::string cut(Server &server, Args args) {
  FaultPlan &faults = server.device(deviceArg(server, args[0])).faults();
  faults.cutNext(static_cast<std::size_t>(numberArg(args[1], 1 << 20, "byte count")));
  return {};
}

std::string garbage(Server &server, Args args) {
  server.device(deviceArg(server, args[0])).faults().garbageNext();
  return {};
}

std::string drop(Server &server, Args args) {
  server.device(deviceArg(server, args[0])).faults().dropNext();
  return {};
}

std::string script(Server &server, Args args) {
  FaultPlan &faults = server.device(deviceArg(server, args[0])).faults();
  auto bytes = parseHex(args[1]);
  if (!bytes || bytes->empty() || bytes->size() > 4 * kFrameMaxSize) {
    throw ControlError("bad hex bytes (1.." + std::to_string(4 * kFrameMaxSize) + " bytes)");
  }
  faults.scriptNext(std::move(*bytes));
  return {};
}

std::string refuseAfter(Server &server, Args args) {
  FaultPlan &faults = server.device(deviceArg(server, args[0])).faults();
  auto after = static_cast<unsigned>(numberArg(args[1], 1000000, "frames"));
  auto code = static_cast<std::uint8_t>(numberArg(args[2], 0xFF, "status"));
  faults.refuseAfter(after, code);
  return {};
}

std::string stats(Server &server, Args args) {
  const DeviceCounters &c = server.device(deviceArg(server, args[0])).counters();
  return "frames=" + std::to_string(c.frames) + " reports_in=" + std::to_string(c.reportsIn) +
         " reports_out=" + std::to_string(c.reportsOut) +
         " bad_frames=" + std::to_string(c.badFrames) + "\n";
}

tolk::Engine &tolkEngine(Server &server, std::string_view name) {
  Device &device = server.device(deviceArg(server, name));
  return tolk::engineFor(device.config(), device.state());
}

// The button: ends the oldest presence wait, or is remembered for the next.
std::string press(Server &server, Args args) {
  tolkEngine(server, args[0]).press();
  return {};
}

std::string advance(Server &server, Args args) {
  tolk::Engine &engine = tolkEngine(server, args[0]);
  engine.advance(numberArg(args[1], 1ull << 40, "milliseconds"));
  return {};
}

std::string info(Server &server, Args args) { return tolkEngine(server, args[0]).describe(); }

std::string ping(Server &, Args) { return {}; }

std::string quit(Server &server, Args) {
  server.stop();
  return {};
}

std::string help(Server &server, Args);

constexpr ControlCommand kCommands[] = {
    {"list", "", 0, list},
    {"unplug", "S", 1, unplug},
    {"replug", "S", 1, replug},
    {"delay", "S MS", 2, delay},
    {"fail", "S N STATUS", 3, fail},
    {"fail-after", "S K N STATUS", 4, failAfter},
    {"short", "S BYTES", 2, cut},
    {"garbage", "S", 1, garbage},
    {"drop", "S", 1, drop},
    {"script", "S HEX", 2, script},
    {"refuse-after", "S K STATUS", 3, refuseAfter},
    {"stats", "S", 1, stats},
    {"press", "S", 1, press},
    {"advance", "S MS", 2, advance},
    {"info", "S", 1, info},
    {"ping", "", 0, ping},
    {"quit", "", 0, quit},
    {"help", "", 0, help},
};

std::string help(Server &, Args) {
  std::string out;
  for (const ControlCommand &command : kCommands) {
    out += std::string(command.name);
    if (!command.synopsis.empty()) {
      out += " " + std::string(command.synopsis);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::string handleControl(Server &server, std::string_view line) {
  std::vector<std::string_view> words = splitWords(line);
  if (words.empty()) {
    return formatErrorReply("empty command");
  }
  for (const ControlCommand &command : kCommands) {
    if (command.name != words[0]) {
      continue;
    }
    if (words.size() - 1 != command.argCount) {
      return formatErrorReply("usage: " + std::string(command.name) + " " +
                              std::string(command.synopsis));
    }
    try {
      return formatOkReply(command.run(server, Args(words).subspan(1)));
    } catch (const ControlError &error) {
      return formatErrorReply(error.what());
    } catch (const std::exception &error) {
      return formatErrorReply(std::string(command.name) + " failed: " + error.what());
    }
  }
  return formatErrorReply("unknown command " + std::string(words[0]) + " (try help)");
}

}  // namespace hexra::sim
