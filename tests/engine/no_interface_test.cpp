// The engine client over the real link with no command interface open: every
// operation that reaches an exchange returns E_UNINIT; what happens before the
// exchange (clearing, buffering) has happened.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hexra/engine.h"
#include "hexra/link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

const Bytes kKey = pattern(32, 0x40);
const Bytes kMsg = pattern(200, 0x01);
uintptr_t key_addr() { return reinterpret_cast<uintptr_t>(kKey.data()); }

class NoInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cmd_iface_is_open(), 0);
    std::memset(&md, 0xA5, sizeof md);
    before = md;
  }
  void expect_md_untouched() const { EXPECT_EQ(std::memcmp(&md, &before, sizeof md), 0); }
  vorn_dgst_t md, before;
};

// Hash and HMAC: init clears and sets the block size, an update below a block
// needs no exchange, one completing a block copies its first bytes and fails.
TEST_F(NoInterface, HashAndHmacStreams) {
  for (const bool hmac : {false, true}) {
    SCOPED_TRACE(hmac ? "hmac" : "hash");
    vorn_hmac_ctx ctx;
    std::memset(&ctx, 0x5A, sizeof ctx);
    EXPECT_EQ(hmac ? _vorn_hmac_init(&ctx, 4, 0, key_addr(), 256) : vorn_hash_init(&ctx, 4),
              E_UNINIT);
    vorn_hmac_ctx want{};
    want.blocklen = 128;
    EXPECT_EQ(std::memcmp(&ctx, &want, sizeof ctx), 0);

    const auto update = hmac ? vorn_hmac_update : vorn_hash_update;
    EXPECT_EQ(update(&ctx, kMsg.data(), 100), SUCCESS);
    EXPECT_EQ(ctx.buflen, 100u);
    EXPECT_EQ(update(&ctx, kMsg.data() + 100, 40), E_UNINIT);
    EXPECT_EQ(ctx.buflen, 100u);
    EXPECT_EQ(Bytes(ctx.buf, ctx.buf + 128), Bytes(kMsg.begin(), kMsg.begin() + 128));

    EXPECT_EQ((hmac ? vorn_hmac_final : vorn_hash_final)(&ctx, &md), E_UNINIT);
    ctx.buflen = 0;  // nothing held: straight to the final frame
    EXPECT_EQ((hmac ? vorn_hmac_final : vorn_hash_final)(&ctx, &md), E_UNINIT);
    expect_md_untouched();
  }
}

TEST_F(NoInterface, CmacStream) {
  vorn_cmac_ctx ctx;
  std::memset(&ctx, 0x5A, sizeof ctx);
  EXPECT_EQ(_vorn_cmac_init(&ctx, 1, 0, key_addr(), 128), E_UNINIT);
  const vorn_cmac_ctx cleared{};
  EXPECT_EQ(std::memcmp(&ctx, &cleared, sizeof ctx), 0);
  EXPECT_EQ(vorn_cmac_update(&ctx, kMsg.data(), 15), SUCCESS);
  EXPECT_EQ(vorn_cmac_update(&ctx, kMsg.data() + 15, 1), E_UNINIT);
  EXPECT_EQ(ctx.buflen, 15u);
  EXPECT_EQ(Bytes(ctx.buf, ctx.buf + 16), Bytes(kMsg.begin(), kMsg.begin() + 16));
  EXPECT_EQ(vorn_cmac_final(&ctx, &md), E_UNINIT);
  expect_md_untouched();
}

TEST_F(NoInterface, OneShots) {
  EXPECT_EQ(vorn_hash(&md, kMsg.data(), 1, 3), E_UNINIT);
  EXPECT_EQ(vorn_hash(&md, nullptr, 0, 8), E_UNINIT);
  EXPECT_EQ(_vorn_hmac(&md, kMsg.data(), 70, 3, 0, key_addr(), 256), E_UNINIT);
  EXPECT_EQ(_vorn_hmac(&md, kMsg.data(), 70, 3, 2, 5, 256), E_UNINIT);
  EXPECT_EQ(_vorn_cmac(&md, kMsg.data(), 33, 1, 0, key_addr(), 128), E_UNINIT);
  expect_md_untouched();
}

// Key slots, derivations, random words and OTP reach the exchange and stop
// there; the OTP lock state reads 3 when its exchange fails.
TEST_F(NoInterface, SingleExchanges) {
  std::uint8_t out[256];
  std::memset(out, 0xA5, sizeof out);
  EXPECT_EQ(vorn_import_plaintext_key(1, 2, kKey.data(), 256), E_UNINIT);
  EXPECT_EQ(vorn_export_wrapped_key(1, 2, out, 256, 3, 256, 1, nullptr), E_UNINIT);
  EXPECT_EQ(
      _vorn_kdf(1, 2, 256, 0, 3, 0, nullptr, 0, 0, 0, key_addr(), 256, nullptr, 0, nullptr, 0),
      E_UNINIT);
  EXPECT_EQ(vorn_rand(out, 4), E_UNINIT);
  EXPECT_EQ(vorn_read_otp(out, 16, 0), E_UNINIT);
  EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, 0xA5));
  EXPECT_EQ(vorn_get_otp_rwlck(0x100), 3u);
  EXPECT_EQ(cmd_iface_is_open(), 0);
}

}  // namespace
