/*
 * Turns a request payload into a command call and the outcome into a fixed-size reply. run_command
 * parses the map and hands it to the command as a Req, whose getters throw Refusal for unusable
 * values. Replies pass through answer, which pads them to one length.
 */
#include "features/tolk/request.h"
#include "features/tolk/wire_keys.h"

#include <stdexcept>

namespace hexra::sim::tolk {

const cbor::Item &Req::need(std::uint64_t key, cbor::Kind kind) const {
  const cbor::Item *item = map_.find(key);
  if (item == nullptr || item->kind != kind) {
    throw Refusal{st::kInvalidParam};
  }
  return *item;
}

// The maximum is inclusive: with 0xFF, 255 passes and 256 is refused, so a caller can narrow the
// result to a byte without loss.
std::uint64_t Req::uint(std::uint64_t key, std::uint64_t max) const {
  std::uint64_t value = need(key, cbor::Kind::kUint).value;
  if (value > max) {
    throw Refusal{st::kInvalidParam};
  }
  return value;
}

std::optional<std::uint64_t> Req::opt_uint(std::uint64_t key, std::uint64_t max) const {
  // Only an absent key counts as not given; a value of the wrong kind or too large is still
  // refused.
  if (!has(key)) {
    return std::nullopt;
  }
  return uint(key, max);
}

std::span<const std::uint8_t> Req::bytes(std::uint64_t key, std::size_t size) const {
  return bytes_up_to(key, size, size);
}

std::span<const std::uint8_t> Req::bytes_up_to(std::uint64_t key, std::size_t min,
                                               std::size_t max) const {
  auto content = need(key, cbor::Kind::kBytes).content;
  if (content.size() < min || content.size() > max) {
    throw Refusal{st::kInvalidParam};
  }
  return content;
}

std::optional<std::span<const std::uint8_t>> Req::opt_bytes(std::uint64_t key, std::size_t min,
                                                            std::size_t max) const {
  if (!has(key)) {
    return std::nullopt;
  }
  return bytes_up_to(key, min, max);
}

// The limit counts bytes, not characters: twelve two-byte letters make 24 and are refused.
std::string Req::label(std::uint64_t key) const {
  auto content = need(key, cbor::Kind::kText).content;
  if (content.empty() || content.size() > kLabelMax) {
    throw Refusal{st::kInvalidParam};
  }
  for (std::uint8_t c : content) {
    if (c == 0) {
      throw Refusal{st::kInvalidParam};
    }
  }
  return std::string(content.begin(), content.end());
}

Reply answer(const cbor::MapWriter &map) {
  Bytes payload = map.done();
  // Must come before the resize, which would silently cut off a longer map. The std::logic_error
  // is not a Refusal, so run_command lets it through.
  if (payload.size() > kReplyWindow) {
    throw std::logic_error("TOLK reply longer than its window");
  }
  payload.resize(kReplyWindow, 0);
  return Reply{0, std::move(payload), nullptr};
}

Reply refuse(std::uint8_t status) {
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, status);
  return answer(map);
}

Reply run_command(Engine &engine, Command command, std::span<const std::uint8_t> payload) {
  auto map = cbor::Map::parse(payload);
  if (!map) {
    return refuse(st::kInvalidParam);
  }
  try {
    return command(engine, Req(*map, payload));
  } catch (const Refusal &refusal) {
    return refuse(refusal.status);
  }
}

}  // namespace hexra::sim::tolk
