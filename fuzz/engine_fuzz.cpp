// The engine client against a device that answers with arbitrary bytes: every
// hash, HMAC and CMAC operation ends in a status, never writes outside the
// caller's records (the sanitizers watch them) and never reports a result
// longer than its record holds.
//
// Input: operation, hash id, message length (2 bytes), key length, update
// piece size; then the device's answers, each a kind byte (odd: a failed
// exchange with the next byte as its status; even: reply bytes), a 2-byte
// length and that many bytes. When the answers run out the device is silent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hexra/engine.h"
#include "scripted_device.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::size_t u16() { return std::size_t{byte()} | std::size_t{byte()} << 8; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, left_);
    std::vector<std::uint8_t> out(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return out;
  }
  bool empty() const { return left_ == 0; }

 private:
  const std::uint8_t *p_;
  std::size_t left_;
};

void check(vorn_status_t st, const vorn_dgst_t &md) {
  if (st == SUCCESS && md.dlen > sizeof md.dgst) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  const unsigned op = in.byte() % 4;
  const std::uint32_t hash = in.byte() % 10;  // 9 is refused
  const std::size_t msg_len = in.u16() % 1500;
  const std::size_t key_len = in.byte();
  const std::size_t piece = std::size_t{in.byte()} + 1;

  auto &dev = hexra::test::ScriptedDevice::instance();
  dev.reset();
  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    if (kind % 2 == 1) {
      dev.fail(in.byte());
    } else {
      dev.reply_raw(in.bytes(in.u16() % 600));
    }
  }

  const std::vector<std::uint8_t> msg(msg_len, 0x5A);
  const std::vector<std::uint8_t> key(key_len, 0x4B);
  const auto key_addr = reinterpret_cast<std::uintptr_t>(key.data());
  const auto key_bits = static_cast<std::uint32_t>(key_len * 8);
  auto md = std::make_unique<vorn_dgst_t>();  // exactly sized, so overruns show
  vorn_status_t st = SUCCESS;
  if (op == 3) {
    check(vorn_hash(md.get(), msg.data(), static_cast<std::uint32_t>(msg_len), hash), *md);
    check(_vorn_hmac(md.get(), msg.data(), static_cast<std::uint32_t>(msg_len), hash, 0, key_addr, key_bits), *md);
    check(_vorn_cmac(md.get(), msg.data(), static_cast<std::uint32_t>(msg_len), 0, 1, 7, 128), *md);
    return 0;
  }
  if (op == 2) {
    auto ctx = std::make_unique<vorn_cmac_ctx>();
    st = _vorn_cmac_init(ctx.get(), hash, 0, key_addr, key_bits);
    for (std::size_t at = 0; st == SUCCESS && at < msg_len; at += piece) {
      st = vorn_cmac_update(ctx.get(), msg.data() + at, static_cast<std::uint32_t>(std::min(piece, msg_len - at)));
    }
    if (st == SUCCESS) check(vorn_cmac_final(ctx.get(), md.get()), *md);
    return 0;
  }
  auto ctx = std::make_unique<vorn_hmac_ctx>();
  st = op == 0 ? vorn_hash_init(ctx.get(), hash) : _vorn_hmac_init(ctx.get(), hash, 0, key_addr, key_bits);
  for (std::size_t at = 0; st == SUCCESS && at < msg_len; at += piece) {
    const auto n = static_cast<std::uint32_t>(std::min(piece, msg_len - at));
    st = op == 0 ? vorn_hash_update(ctx.get(), msg.data() + at, n) : vorn_hmac_update(ctx.get(), msg.data() + at, n);
  }
  if (st == SUCCESS) check(op == 0 ? vorn_hash_final(ctx.get(), md.get()) : vorn_hmac_final(ctx.get(), md.get()), *md);
  return 0;
}
