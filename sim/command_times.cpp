/*
 * Turns "CMD=DURATION" texts into a table of delays and answers how long a given command takes.
 * add_device_time splits the text, codes_of resolves the left side to one or more command codes,
 * and duration reads the right side; both must succeed before anything is stored through
 * CommandTimes::set. CommandTimes::of prefers an exact sub-command over its whole feature, so it
 * does not matter which of the two was added first.
 */
#include "command_times.h"

#include <span>
#include <stdexcept>

#include "common/numbers.h"

namespace hexra::sim {

namespace {

struct CommandCode {
  std::uint8_t feature;
  std::optional<std::uint8_t> sub;  // absent: the whole feature
};

struct CommandName {
  const char *name;
  CommandCode codes[3];
  // Entries of codes beyond count are zero-filled, which reads as "all of feature 0x00", so codes
  // must only be walked up to count.
  std::size_t count;
};

// TOLK is feature 0x15 (sub-commands in features/tolk/handlers.h), the crypto
// engines are features 0x00-0x08 and 0x16, the PKCS#11 engine 0x0A-0x13.
constexpr CommandName kCommandNames[] = {
    {"sign", {{0x15, 16}}, 1},            // ASK_SIGN
    {"login", {{0x15, 8}}, 1},            // UV_AUTHENTICATE: PIN check, session opening
    {"key-agreement", {{0x15, 9}}, 1},    // GET_KEY_AGREEMENT
    {"tolk-info", {{0x15, 1}}, 1},        // GET_INFO
    {"tolk", {{0x15, std::nullopt}}, 1},  // every TOLK command
    {"maintenance", {{0x00, std::nullopt}}, 1},
    {"keys", {{0x01, std::nullopt}}, 1},
    {"hash", {{0x02, std::nullopt}}, 1},  // hash and HMAC, every step
    {"cmac", {{0x03, std::nullopt}}, 1},
    {"kdf", {{0x04, std::nullopt}}, 1},
    {"block", {{0x05, std::nullopt}}, 1},
    {"drbg", {{0x06, std::nullopt}}, 1},
    {"pubkey", {{0x07, std::nullopt}}, 1},
    {"chacha", {{0x08, std::nullopt}}, 1},
    {"device-info", {{0x16, std::nullopt}}, 1},
    {"p11-login", {{0x0B, 6}}, 1},
    {"p11-sign", {{0x0E, 1}, {0x0E, 4}}, 2},  // C_Sign and C_SignFinal
    {"p11-verify", {{0x0F, 1}, {0x0F, 4}}, 2},
    {"p11-digest", {{0x12, 1}, {0x12, 2}, {0x12, 4}}, 3},
};

// Insists on the 0x prefix, because parse_unsigned alone would also take decimal and read "15" as
// 0x0F. The limit 0xFF makes the narrowing cast lossless.
std::optional<std::uint8_t> code(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  auto value = parse_unsigned(text, 0xFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// The codes a name or a "0xFF[:0xSS]" stands for; empty when neither.
std::span<const CommandCode> codes_of(std::string_view name, CommandCode &numeric) {
  for (const CommandName &entry : kCommandNames) {
    if (name == entry.name) return std::span(entry.codes, entry.count);
  }
  // "0x15:0x10" gives feature 0x15, sub 16, the same code as "sign". Without a colon, substr(0,
  // npos) is the whole name and sub stays absent; "0x15:" is rejected because its sub part is
  // empty.
  std::size_t colon = name.find(':');
  auto feature = code(name.substr(0, colon));
  if (!feature) return {};
  numeric.feature = *feature;
  if (colon != std::string_view::npos) {
    numeric.sub = code(name.substr(colon + 1));
    if (!numeric.sub) return {};
  }
  // The span points at the caller's numeric, which must outlive it; for a readable name it points
  // into the constant table instead.
  return std::span(&numeric, 1);
}

std::optional<std::chrono::nanoseconds> duration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::chrono::nanoseconds size;
  };
  // "s" has to come last: "us" and "ms" end in it too, and "5us" tried against "s" first would
  // leave "5u" and be rejected.
  constexpr Unit kUnits[] = {{"us", std::chrono::microseconds(1)},
                             {"ms", std::chrono::milliseconds(1)},
                             {"s", std::chrono::seconds(1)}};
  for (const Unit &unit : kUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    std::string_view digits = text.substr(0, text.size() - unit.suffix.size());
    // Keeps out the hexadecimal form parse_unsigned accepts, such as "0x10ms".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    // The limit counted in this unit: 60000000 for us, 60000 for ms, 60 for s. Checking the count
    // before multiplying keeps the product from overflowing.
    auto max = std::chrono::nanoseconds(kMaxDeviceTime) / unit.size;
    auto count = parse_unsigned(digits, static_cast<std::uint64_t>(max));
    if (!count) return std::nullopt;
    return unit.size * static_cast<std::int64_t>(*count);
  }
  return std::nullopt;
}

}  // namespace

void CommandTimes::set(std::uint8_t feature, std::optional<std::uint8_t> sub,
                       std::chrono::nanoseconds time) {
  // Keys are int rather than uint8_t so that kAnySub (-1) cannot collide with a real sub-command 0
  // to 255.
  times_[{feature, sub ? int{*sub} : kAnySub}] = time;
}

// A stored zero is a time like any other: after "tolk=5ms" and "sign=0ms", sign takes no time
// while the other TOLK commands take 5 ms.
std::chrono::nanoseconds CommandTimes::of(std::uint8_t feature, std::uint8_t sub) const {
  if (auto it = times_.find({feature, sub}); it != times_.end()) return it->second;
  if (auto it = times_.find({feature, kAnySub}); it != times_.end()) return it->second;
  return std::chrono::nanoseconds(0);
}

void add_device_time(CommandTimes &times, std::string_view item) {
  std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    throw std::invalid_argument("'" + std::string(item) + "' is not CMD=DURATION");
  }
  std::string_view name = item.substr(0, eq);
  std::string_view value = item.substr(eq + 1);
  CommandCode numeric{};
  std::span<const CommandCode> codes = codes_of(name, numeric);
  if (codes.empty()) {
    throw std::invalid_argument("unknown command '" + std::string(name) +
                                "' (known: " + command_time_names() + ", or 0xFF[:0xSS])");
  }
  auto time = duration(value);
  if (!time) {
    throw std::invalid_argument("bad duration '" + std::string(value) +
                                "' (a whole number with us, ms or s, at most 60s)");
  }
  // Reached only when both halves are valid, so a rejected item leaves times unchanged. A name
  // with several codes, such as "p11-sign", gives each of them the full duration.
  for (const CommandCode &code : codes) times.set(code.feature, code.sub, *time);
}

std::string command_time_names() {
  std::string names;
  for (const CommandName &entry : kCommandNames) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

}  // namespace hexra::sim
