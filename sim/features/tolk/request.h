// Reading request maps and writing reply payloads. A request value that is
// missing, of the wrong kind or of the wrong size is refused with
// INVALID_PARAM (a Refusal), before the command changes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dispatch.h"
#include "features/tolk/cbor.h"
#include "features/tolk/machine.h"

namespace hexra::sim::tolk {

inline constexpr std::size_t kReplyWindow = 448;  // every reply payload is this long
inline constexpr std::size_t kLabelMax = 23;

class Req {
 public:
  // raw: the request payload the map was read from.
  Req(const cbor::Map &map, std::span<const std::uint8_t> raw) : map_(map), raw_(raw) {}

  std::span<const std::uint8_t> raw() const { return raw_; }
  bool has(std::uint64_t key) const { return map_.find(key) != nullptr; }
  std::uint64_t uint(std::uint64_t key, std::uint64_t max) const;
  std::optional<std::uint64_t> opt_uint(std::uint64_t key, std::uint64_t max) const;
  std::span<const std::uint8_t> bytes(std::uint64_t key, std::size_t size) const;
  std::span<const std::uint8_t> bytes_up_to(std::uint64_t key, std::size_t min,
                                            std::size_t max) const;
  std::optional<std::span<const std::uint8_t>> opt_bytes(std::uint64_t key, std::size_t min,
                                                         std::size_t max) const;
  // A text of 1 to 23 bytes without zero bytes.
  std::string label(std::uint64_t key) const;

 private:
  const cbor::Item &need(std::uint64_t key, cbor::Kind kind) const;
  const cbor::Map &map_;
  std::span<const std::uint8_t> raw_;
};

using Command = Reply (*)(Engine &engine, const Req &request);

// Runs a command on a request payload: a payload that is not a well-formed
// request map, and every Refusal, become {0: status}.
Reply run_command(Engine &engine, Command command, std::span<const std::uint8_t> payload);

// The reply payload: the map, zero-padded to the 448-byte window.
Reply answer(const cbor::MapWriter &map);
Reply refuse(std::uint8_t status);

}  // namespace hexra::sim::tolk
