// Inits and argument checks: key selection in the HMAC and CMAC init frames,
// hash identifiers, and the order of the checks (all before any exchange).
#include <cstring>
#include <functional>

#include "engine_fixture.h"

namespace hexra::engine_test {
namespace {

// Calls the inits, updates, finals and one-shots with accepted and refused arguments, then checks
// the status, the caller's records and the requests the scripted device recorded. Most cases sit
// in tables that one test loops over, so the loop itself resets the device between rows. Records
// are prefilled with 0x5A or 0xA5, which makes an untouched record distinguishable from a cleared
// one. A call expected to reach the device needs its reply queued beforehand. The bytes defined
// here serve both as key and, through kMsg, as message.
const Bytes kKey = pattern(200, 0x80);  // longer than any key field
uintptr_t addr(const Bytes &b) { return reinterpret_cast<uintptr_t>(b.data()); }

// ---- Key selection ---------------------------------------------------------

enum class Keyed { kHmac, kCmac };

// For key type 0 addr_or_slot is a memory address and key bytes travel in the frame; for any other
// type it is a slot number and key_bytes stays 0.
struct KeyCase {
  const char *name;
  Keyed family;
  std::uint32_t key_type;
  std::uintptr_t addr_or_slot;  // for key type 0: 0 (null) or the key
  std::uint32_t bits;
  vorn_status_t status;
  std::size_t key_bytes;  // plaintext key bytes expected from byte 13
};

// Has to follow kKey and precede kKeyCases: these are initialised at run time in order of
// definition, and an earlier place would take the address before the vector holds its bytes.
const std::uintptr_t kKeyAddr = addr(kKey);

// Limits are tested on both sides: 1280 bits fit as 160 bytes, 1281 are refused. Bits round up to
// whole bytes, so 9 bits give 2. Near 2^32 the rounding itself could wrap: 0xFFFFFFF9 + 7 is 0 in
// 32 bits, which would pass for an empty key. Device keys are exempt from the limit, so even
// 0xFFFFFFFF bits go through.
const KeyCase kKeyCases[] = {
    {"hmac 1280 bits", Keyed::kHmac, 0, kKeyAddr, 1280, SUCCESS, 160},
    {"hmac 1281 bits", Keyed::kHmac, 0, kKeyAddr, 1281, E_PARAM, 0},
    {"hmac 9 bits", Keyed::kHmac, 0, kKeyAddr, 9, SUCCESS, 2},
    {"hmac 0 bits", Keyed::kHmac, 0, kKeyAddr, 0, SUCCESS, 0},
    {"hmac bits near 2^32", Keyed::kHmac, 0, kKeyAddr, 0xFFFFFFF9u, E_PARAM, 0},
    {"hmac null key", Keyed::kHmac, 0, 0, 128, E_PARAM, 0},
    {"hmac device key", Keyed::kHmac, 2, 7, 0xFFFFFFFFu, SUCCESS, 0},
    {"hmac device key slot 0", Keyed::kHmac, 1, 0, 256, SUCCESS, 0},
    {"cmac 512 bits", Keyed::kCmac, 0, kKeyAddr, 512, SUCCESS, 64},
    {"cmac 513 bits", Keyed::kCmac, 0, kKeyAddr, 513, E_PARAM, 0},
    {"cmac 128 bits", Keyed::kCmac, 0, kKeyAddr, 128, SUCCESS, 16},
    {"cmac bits near 2^32", Keyed::kCmac, 0, kKeyAddr, 0xFFFFFFF9u, E_PARAM, 0},
    {"cmac null key", Keyed::kCmac, 0, 0, 128, E_PARAM, 0},
    {"cmac device key", Keyed::kCmac, 3, 0x21, 99999, SUCCESS, 0},
};

using KeyedInit = EngineTest;

TEST_F(KeyedInit, KeySelectionInTheInitFrame) {
  for (const KeyCase &c : kKeyCases) {
    SCOPED_TRACE(c.name);
    // Discards the previous row's requests and any acknowledgement a refused row left unused, so
    // request 0 belongs to this row.
    dev().reset();
    ack();
    const bool hmac = c.family == Keyed::kHmac;
    // HMAC names hash 3 in byte 6, CMAC a cipher the client passes through unchecked.
    const std::uint8_t id = hmac ? 3 : 0xC7;
    vorn_hmac_ctx hctx;
    vorn_cmac_ctx cctx;
    std::memset(&hctx, 0x5A, sizeof hctx);
    std::memset(&cctx, 0x5A, sizeof cctx);
    const vorn_status_t st = hmac ? _vorn_hmac_init(&hctx, id, c.key_type, c.addr_or_slot, c.bits)
                                  : _vorn_cmac_init(&cctx, id, c.key_type, c.addr_or_slot, c.bits);
    ASSERT_EQ(st, c.status);
    // A refusal must come before the exchange, so the queued acknowledgement stays unused and
    // there is no frame to inspect.
    if (st != SUCCESS) {
      EXPECT_TRUE(sent().empty());
      continue;
    }
    ASSERT_EQ(sent().size(), 1u);
    // The totals are 13 bytes before the key, the full key field and 2 CRC bytes: 13 + 160 + 2 =
    // 175 for HMAC, 13 + 64 + 2 = 79 for CMAC. Short keys do not shorten the frame.
    expect_shape(0, hmac ? FrameShape{2, 3, 175, 8} : FrameShape{3, 0, 79, 8});
    const Bytes &f = frame(0);
    EXPECT_EQ(f[6], id);
    EXPECT_EQ(f[7], c.key_type);
    // The length travels in bits, unrounded, as four little-endian bytes at 9 to 12.
    EXPECT_EQ(u32_at(f, 9), c.bits);
    const std::size_t key_end = f.size() - 2;  // key field up to the CRC
    if (c.key_type != 0) {
      EXPECT_EQ(f[8], c.addr_or_slot);
      // The device buffer was reset to 0xEE, so finding that value across the whole field shows
      // the client wrote nothing there.
      EXPECT_EQ(slice(f, 13, key_end - 13), Bytes(key_end - 13, 0xEE)) << "no key bytes sent";
    } else {
      // Only the key's own bytes are compared, not the rest of the field; for 9 bits these are
      // 0x80 and 0x81.
      EXPECT_EQ(slice(f, 13, c.key_bytes), slice(kKey, 0, c.key_bytes));
    }
  }
}

// ---- Hash identifiers --------------------------------------------------------

struct IdCase {
  std::uint32_t id;
  std::uint32_t blocklen;
};
// Identifiers 4 to 7 work on 128-byte blocks, the others on 64-byte blocks.
const IdCase kIds[] = {{0, 64},  {1, 64},  {2, 64},  {3, 64}, {4, 128},
                       {5, 128}, {6, 128}, {7, 128}, {8, 64}};

using HashIds = EngineTest;

TEST_F(HashIds, InitSetsTheBlockSizeAndSendsTheIdentifier) {
  for (const IdCase &c : kIds) {
    for (const bool hmac : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "id " << c.id << (hmac ? " hmac" : " hash"));
      dev().reset();
      ack();
      vorn_hmac_ctx ctx;
      std::memset(&ctx, 0x5A, sizeof ctx);
      ASSERT_EQ(hmac ? _vorn_hmac_init(&ctx, c.id, 0, addr(kKey), 64) : vorn_hash_init(&ctx, c.id),
                SUCCESS);
      ASSERT_EQ(sent().size(), 1u);
      EXPECT_EQ(frame(0)[6], c.id);
      // The whole record is compared, so any leftover 0x5A, held byte or key byte fails the test;
      // blocklen is the one field allowed to be nonzero.
      vorn_hmac_ctx want{};
      want.blocklen = c.blocklen;
      EXPECT_EQ(std::memcmp(&ctx, &want, sizeof ctx), 0) << "cleared, holding no key bytes";
    }
  }
}

TEST_F(HashIds, AboveEightIsRefusedWithAClearedContext) {
  // 9 is the first value past the range. 256 would turn into the valid identifier 0 if it were
  // narrowed to the frame's single byte before the check.
  for (const std::uint32_t id : {9u, 256u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(::testing::Message() << "id " << id);
    dev().reset();
    const vorn_hmac_ctx cleared{};
    vorn_hmac_ctx ctx;
    std::memset(&ctx, 0x5A, sizeof ctx);
    EXPECT_EQ(vorn_hash_init(&ctx, id), E_INVALID);
    EXPECT_EQ(std::memcmp(&ctx, &cleared, sizeof ctx), 0);
    // Refilled so that the second init has to do its own clearing rather than inherit the first
    // one's.
    std::memset(&ctx, 0x5A, sizeof ctx);
    EXPECT_EQ(_vorn_hmac_init(&ctx, id, 0, addr(kKey), 128), E_INVALID);
    EXPECT_EQ(std::memcmp(&ctx, &cleared, sizeof ctx), 0);
    vorn_dgst_t md;
    std::memset(&md, 0xA5, sizeof md);
    EXPECT_EQ(vorn_hash(&md, kKey.data(), 10, id), E_INVALID);
    EXPECT_EQ(_vorn_hmac(&md, kKey.data(), 10, id, 0, addr(kKey), 128), E_INVALID);
    // The 0xA5 fill is still in place, so neither refused one-shot wrote a digest length.
    EXPECT_EQ(md.dlen, 0xA5A5A5A5u);
    EXPECT_TRUE(sent().empty());
  }
}

// ---- Argument checks and their order -------------------------------------------

// A live context of each kind (3 bytes held), so every refusal below is the
// argument's and not the context's.
class ArgumentChecks : public EngineTest {
 protected:
  // Also called by hand between table rows, so it has to rebuild everything a call may change:
  // device, contexts and digest.
  void SetUp() override {
    EngineTest::SetUp();
    std::memset(&hctx, 0x5A, sizeof hctx);
    // The two counts must be plausible, a real block size with fewer bytes held than that, because
    // the 0x5A fill would itself be refused as a context.
    hctx.blocklen = 64;
    hctx.buflen = 3;
    std::memset(&cctx, 0x5A, sizeof cctx);
    cctx.buflen = 3;
    std::memset(&md, 0xA5, sizeof md);
  }
  vorn_hmac_ctx hctx;
  vorn_cmac_ctx cctx;
  vorn_dgst_t md;
};

// Describes the hash and HMAC context only; the CMAC context and the digest must stay unchanged in
// every row.
enum class After { kUntouched, kCleared };

// Each call receives the fixture's live records and ignores those it replaces with null, so one
// signature fits all the functions.
struct CheckCase {
  const char *name;
  std::function<vorn_status_t(vorn_hmac_ctx *, vorn_cmac_ctx *, vorn_dgst_t *)> call;
  vorn_status_t status;
  After after;
};

const std::uint8_t *const kMsg = kKey.data();
// Rows with two faults show which check wins. A null context with identifier 9 gives E_PARAM from
// the init, yet the one-shot hash with a null output and identifier 9 gives E_INVALID. Key type 5
// bypasses the null and length checks, so that row gets as far as the identifier, by which time
// the context is cleared.
const CheckCase kChecks[] = {
    // Inits: context, then key, then (after clearing) the hash identifier.
    {"hash init null ctx, bad id", [](auto, auto, auto) { return vorn_hash_init(nullptr, 9); },
     E_PARAM, After::kUntouched},
    {"hmac init null ctx, null key, bad id",
     [](auto, auto, auto) { return _vorn_hmac_init(nullptr, 9, 0, 0, 2000); }, E_PARAM,
     After::kUntouched},
    {"hmac init null key before bad id",
     [](auto h, auto, auto) { return _vorn_hmac_init(h, 9, 0, 0, 8); }, E_PARAM, After::kUntouched},
    {"hmac init long key before bad id",
     [](auto h, auto, auto) { return _vorn_hmac_init(h, 9, 0, addr(kKey), 1281); }, E_PARAM,
     After::kUntouched},
    {"hmac init device key, bad id",
     [](auto h, auto, auto) { return _vorn_hmac_init(h, 9, 5, 0, 0xFFFFFFFFu); }, E_INVALID,
     After::kCleared},
    {"cmac init null ctx", [](auto, auto, auto) { return _vorn_cmac_init(nullptr, 1, 0, 0, 8); },
     E_PARAM, After::kUntouched},
    {"cmac init null key", [](auto, auto c, auto) { return _vorn_cmac_init(c, 1, 0, 0, 128); },
     E_PARAM, After::kUntouched},
    // Updates: context, message.
    {"hash update null ctx", [](auto, auto, auto) { return vorn_hash_update(nullptr, kMsg, 1); },
     E_PARAM, After::kUntouched},
    {"hash update null msg", [](auto h, auto, auto) { return vorn_hash_update(h, nullptr, 1); },
     E_PARAM, After::kUntouched},
    {"hmac update null ctx", [](auto, auto, auto) { return vorn_hmac_update(nullptr, kMsg, 1); },
     E_PARAM, After::kUntouched},
    {"hmac update null msg", [](auto h, auto, auto) { return vorn_hmac_update(h, nullptr, 70); },
     E_PARAM, After::kUntouched},
    {"cmac update null ctx", [](auto, auto, auto) { return vorn_cmac_update(nullptr, kMsg, 1); },
     E_PARAM, After::kUntouched},
    {"cmac update null msg", [](auto, auto c, auto) { return vorn_cmac_update(c, nullptr, 20); },
     E_PARAM, After::kUntouched},
    // Finals: context and output, before the held bytes go out.
    {"hash final null ctx", [](auto, auto, auto m) { return vorn_hash_final(nullptr, m); }, E_PARAM,
     After::kUntouched},
    {"hash final null md", [](auto h, auto, auto) { return vorn_hash_final(h, nullptr); }, E_PARAM,
     After::kUntouched},
    {"hmac final null ctx", [](auto, auto, auto m) { return vorn_hmac_final(nullptr, m); }, E_PARAM,
     After::kUntouched},
    {"hmac final null md", [](auto h, auto, auto) { return vorn_hmac_final(h, nullptr); }, E_PARAM,
     After::kUntouched},
    {"cmac final null ctx", [](auto, auto, auto m) { return vorn_cmac_final(nullptr, m); }, E_PARAM,
     After::kUntouched},
    {"cmac final null md", [](auto, auto c, auto) { return vorn_cmac_final(c, nullptr); }, E_PARAM,
     After::kUntouched},
    // One-shots: the hash identifier first, then output and message.
    {"hash null md, bad id", [](auto, auto, auto) { return vorn_hash(nullptr, kMsg, 1, 9); },
     E_INVALID, After::kUntouched},
    {"hash null md", [](auto, auto, auto) { return vorn_hash(nullptr, kMsg, 1, 3); }, E_PARAM,
     After::kUntouched},
    {"hash null msg", [](auto, auto, auto m) { return vorn_hash(m, nullptr, 1, 3); }, E_PARAM,
     After::kUntouched},
    {"hmac null md",
     [](auto, auto, auto) { return _vorn_hmac(nullptr, kMsg, 1, 3, 0, addr(kKey), 8); }, E_PARAM,
     After::kUntouched},
    {"hmac null key", [](auto, auto, auto m) { return _vorn_hmac(m, kMsg, 1, 3, 0, 0, 8); },
     E_PARAM, After::kUntouched},
    {"cmac null msg",
     [](auto, auto, auto m) { return _vorn_cmac(m, nullptr, 5, 1, 0, addr(kKey), 128); }, E_PARAM,
     After::kUntouched},
    {"cmac 513-bit key",
     [](auto, auto, auto m) { return _vorn_cmac(m, kMsg, 5, 1, 0, addr(kKey), 513); }, E_PARAM,
     After::kUntouched},
};

TEST_F(ArgumentChecks, RefusedBeforeAnyExchange) {
  for (const CheckCase &c : kChecks) {
    SCOPED_TRACE(c.name);
    // Restores the live records, since an earlier row may have cleared the hash context, and
    // empties the request list.
    SetUp();
    const vorn_hmac_ctx hbefore = hctx;
    const vorn_cmac_ctx cbefore = cctx;
    const vorn_dgst_t mbefore = md;
    EXPECT_EQ(c.call(&hctx, &cctx, &md), c.status);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(std::memcmp(&md, &mbefore, sizeof md), 0);
    EXPECT_EQ(std::memcmp(&cctx, &cbefore, sizeof cctx), 0);
    const vorn_hmac_ctx cleared{};
    // A cleared context is expected only where the identifier was refused after the key checks
    // passed; elsewhere the bytes must match the copy taken before the call.
    EXPECT_EQ(std::memcmp(&hctx, c.after == After::kCleared ? &cleared : &hbefore, sizeof hctx), 0);
  }
}

// A null message of length 0 is an empty update: nothing sent, nothing held.
TEST_F(ArgumentChecks, EmptyUpdateWithoutMessage) {
  EXPECT_EQ(vorn_hash_update(&hctx, nullptr, 0), SUCCESS);
  EXPECT_EQ(vorn_hmac_update(&hctx, nullptr, 0), SUCCESS);
  EXPECT_EQ(vorn_cmac_update(&cctx, nullptr, 0), SUCCESS);
  // The 3 bytes held from before must survive the empty updates.
  EXPECT_EQ(hctx.buflen, 3u);
  EXPECT_EQ(cctx.buflen, 3u);
  EXPECT_TRUE(sent().empty());
}

// Counts no init could have left are refused rather than used as offsets.
TEST_F(ArgumentChecks, ContextNotStartedByAnInit) {
  // Its block length is 0, which alone is enough for update and final to refuse it.
  const vorn_hmac_ctx cleared{};  // as a refused hash identifier leaves it
  vorn_hmac_ctx h = cleared;
  EXPECT_EQ(vorn_hash_update(&h, kMsg, 1), E_PARAM);
  EXPECT_EQ(vorn_hmac_final(&h, &md), E_PARAM);
  h.blocklen = 64;
  // A held count equal to the block length is already out of range; it must stay below 64 here.
  h.buflen = 64;
  EXPECT_EQ(vorn_hmac_update(&h, kMsg, 1), E_PARAM);
  // With nothing held, the refusal can only come from the block length, as 256 is neither 64 nor
  // 128.
  h.blocklen = 256;
  h.buflen = 0;
  EXPECT_EQ(vorn_hash_final(&h, &md), E_PARAM);
  // For CMAC a held count of 16 is refused, by update and final alike.
  cctx.buflen = 16;
  EXPECT_EQ(vorn_cmac_update(&cctx, kMsg, 1), E_PARAM);
  EXPECT_EQ(vorn_cmac_final(&cctx, &md), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// Heap contexts carry a whole stream; freeing null is harmless.
TEST_F(ArgumentChecks, HeapContexts) {
  vorn_hmac_ctx *h = vorn_hmac_ctx_new();
  vorn_cmac_ctx *c = vorn_cmac_ctx_new();
  ASSERT_NE(h, nullptr);
  ASSERT_NE(c, nullptr);
  // Replies are queued in the order the calls use them: hash init, hash final, CMAC init, CMAC
  // final.
  ack();
  result(32, pattern(32, 1));
  ack();
  result(16, pattern(16, 2));
  EXPECT_EQ(vorn_hash_init(h, 3), SUCCESS);
  EXPECT_EQ(vorn_hash_final(h, &md), SUCCESS);
  // Key type 4 names device slot 9, so no key address is needed.
  EXPECT_EQ(_vorn_cmac_init(c, 1, 4, 9, 128), SUCCESS);
  EXPECT_EQ(vorn_cmac_final(c, &md), SUCCESS);
  // md is shared by both finals, so 16 instead of 32 shows that the CMAC final overwrote it.
  EXPECT_EQ(md.dlen, 16u);
  // Each init and each final makes one exchange even though no message bytes were added, which
  // gives 4.
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_EQ(vorn_hmac_ctx_free(h), SUCCESS);
  EXPECT_EQ(vorn_cmac_ctx_free(c), SUCCESS);
  EXPECT_EQ(vorn_hmac_ctx_free(nullptr), SUCCESS);
  EXPECT_EQ(vorn_cmac_ctx_free(nullptr), SUCCESS);
}

}  // namespace
}  // namespace hexra::engine_test
