// Key slots (feature 1) and key derivation (feature 4), frame by frame: the
// wrapped length per wrap mode, what each frame carries where, the limits and
// the order of the checks (all before any exchange).
#include "cipher_fixture.h"

namespace hexra::engine_test {
namespace {

// Key slot frames: import plaintext 1/0 (86), import wrapped 1/1 (109),
// export wrapped 1/2 (37, 80-byte reply), clear 1/3 (14); 8-byte replies.
constexpr FrameShape kImportPlain{1, 0, 86, 8}, kImportWrapped{1, 1, 109, 8},
    kExportWrapped{1, 2, 37, 80}, kClear{1, 3, 14, 8};

// The one frame a call sends, on a fresh device (buffer filled with 0xEE), so
// bytes the call did not set are visible.
template <class Call>
Bytes sent_alone(Call &&call, vorn_status_t want = SUCCESS) {
  // The reset drops requests of earlier calls, so the count below covers this call alone. It does
  // not run again afterwards, so a test can still look at the recorded request once this returns.
  ScriptedDevice::instance().reset();
  ScriptedDevice::instance().reply({});
  EXPECT_EQ(call(), want);
  const auto &r = ScriptedDevice::instance().requests();
  // Zero requests or more than one give empty Bytes, so a caller's check on size 86 or its use of
  // at() fails instead of reading a wrong frame.
  return r.size() == 1 ? r[0].frame : Bytes{};
}

// Destination: [6] key type, [7] slot, [8..11] key bits.
void expect_destination(const Bytes &f, std::uint8_t type, std::uint8_t slot, std::uint32_t bits) {
  EXPECT_EQ(f[6], type);
  EXPECT_EQ(f[7], slot);
  EXPECT_EQ(u32_at(f, 8), bits);
}

// ---- Wrapped length -----------------------------------------------------------

struct WrapCase {
  // 32 bits wide in the call, but a single byte in the frame.
  std::uint32_t mode;
  std::uint32_t bits;
  // On import this many bytes are taken from the caller's buffer, on export this many are written
  // to it.
  std::size_t wrapped;  // W, or kRefused
};

// All ones rather than 0, because 0 is a real expected length: mode 0xFF with 0 bits.
constexpr std::size_t kRefused = ~std::size_t{0};

// n is the key length in whole bytes, ceil(bits / 8), and W may be at most 72. Mode 1 with 512
// bits gives 64 + 8 = 72, with 520 bits 65 + 8 = 73, which is refused. Mode 2 with 260 bits has n
// = 33, rounded up to 40, plus 8 = 48; with 513 bits it is 72 + 8 = 80, refused. The last two rows
// guard the rounding: in 32 bits 0xFFFFFFF9 + 7 wraps to 0, so n would come out as 0 and a huge
// key would pass as W = 8.
const WrapCase kWrapCases[] = {
    // n + 8
    {1, 256, 40},
    {3, 256, 40},
    {1, 512, 72},
    {1, 520, kRefused},
    {3, 0, 8},
    // 8 * ceil(n / 8) + 8
    {2, 256, 40},
    {4, 256, 40},
    {2, 260, 48},
    {4, 8, 16},
    {2, 512, 72},
    {2, 513, kRefused},
    {4, 1, 16},
    {2, 0, 8},
    // n
    {0, 576, 72},
    {0, 577, kRefused},
    {5, 256, 32},
    {0xFF, 0, 0},
    {0x100, 9, 2},
    // no wrap-around near 2^32 bits
    {1, 0xFFFFFFF9u, kRefused},
    {0, 0xFFFFFFFFu, kRefused},
};

// The wrapped key source is 80 bytes, more than the largest accepted W of 72, so each accepted row
// reads within it.
class KeySlots : public EngineTest {
 protected:
  const Bytes wrapped_ = pattern(80, 0x40);
  const Bytes iv_ = pattern(16, 0xB0);
};

TEST_F(KeySlots, ImportWrappedSendsExactlyWBytes) {
  for (const WrapCase &c : kWrapCases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " bits " << c.bits);
    // Each row starts from an empty request list, so frame(0) and sent() belong to this row.
    dev().reset();
    ack();
    const vorn_status_t st =
        vorn_import_wrapped_key(6, 14, wrapped_.data(), c.bits, 3, 256, c.mode, nullptr);
    // An empty request list shows that the length was checked before the exchange, not refused by
    // the device.
    if (c.wrapped == kRefused) {
      EXPECT_EQ(st, E_PARAM);
      EXPECT_TRUE(sent().empty());
      continue;
    }
    ASSERT_EQ(st, SUCCESS);
    expect_shape(0, kImportWrapped);
    const Bytes &f = frame(0);
    expect_destination(f, 6, 14, c.bits);
    EXPECT_EQ(slice(f, 12, c.wrapped), slice(wrapped_, 0, c.wrapped));
    // The key field always ends at byte 84, where the KEK slot follows. With W = 40 this covers
    // bytes 52 to 83, with W = 72 nothing is left to check.
    EXPECT_TRUE(not_set(f, 12 + c.wrapped, 72 - c.wrapped));
    // Mode 0x100 goes out as 0, since the frame has room for the low byte only.
    EXPECT_EQ(f[89], c.mode & 0xFFu);
  }
}

TEST_F(KeySlots, ExportWritesExactlyWBytesOfTheReply) {
  for (const WrapCase &c : kWrapCases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " bits " << c.bits);
    dev().reset();
    // 74 bytes are two more than the largest W, so a copy that ran past W would bring visible
    // reply bytes into the output.
    dev().reply(pattern(74, 0x10));  // 72 wrapped-key bytes and more behind them
    OutBuf out;
    const vorn_status_t st =
        vorn_export_wrapped_key(6, 14, out.data(), c.bits, 3, 256, c.mode, iv_.data());
    if (c.wrapped == kRefused) {
      EXPECT_EQ(st, E_PARAM);
      EXPECT_TRUE(sent().empty());
      // A refused export must not have touched the caller's buffer at all, not even to clear it.
      EXPECT_TRUE(out.clean_after(0));
      continue;
    }
    ASSERT_EQ(st, SUCCESS);
    expect_shape(0, kExportWrapped);
    // Compares against a shorter pattern with the same start value, which relies on pattern()
    // giving the same leading bytes for any length.
    EXPECT_EQ(slice(out.bytes, 0, c.wrapped), pattern(c.wrapped, 0x10));
    // For mode 0xFF with 0 bits W is 0: the export succeeds and still writes nothing.
    EXPECT_TRUE(out.clean_after(c.wrapped));
  }
}

TEST_F(KeySlots, WrapFieldsWithAndWithoutIv) {
  for (const bool with_iv : {true, false}) {
    SCOPED_TRACE(with_iv ? "with IV" : "without IV");
    dev().reset();
    // Two replies are queued because both calls run before any frame is examined: frame 0 is the
    // import, frame 1 the export.
    ack();
    dev().reply({});
    const std::uint8_t *iv = with_iv ? iv_.data() : nullptr;
    // The KEK length is no realistic size. Its four bytes all differ, so a swapped or truncated
    // field cannot go unnoticed.
    ASSERT_EQ(vorn_import_wrapped_key(2, 9, wrapped_.data(), 128, 0x21, 0x01020304u, 1, iv),
              SUCCESS);
    OutBuf out;
    ASSERT_EQ(vorn_export_wrapped_key(2, 9, out.data(), 128, 0x21, 0x01020304u, 1, iv), SUCCESS);

    // Import: [84] KEK slot, [85..88] KEK bits, [89] mode, [90] IV flag, [91..106] IV.
    const Bytes &imp = frame(0);
    EXPECT_EQ(imp[84], 0x21);
    EXPECT_EQ(u32_at(imp, 85), 0x01020304u);
    EXPECT_EQ(imp[89], 1);
    EXPECT_EQ(imp[90], with_iv ? 1 : 0);
    // Without an IV this asks only that the field differs from iv_; it does not pin down what the
    // bytes are.
    EXPECT_EQ(slice(imp, 91, 16) == iv_, with_iv);
    // Export: [12] KEK slot, [13..16] KEK bits, [17] mode, [18] IV flag, [19..34] IV.
    expect_shape(1, kExportWrapped);
    const Bytes &exp = frame(1);
    expect_destination(exp, 2, 9, 128);
    EXPECT_EQ(exp[12], 0x21);
    EXPECT_EQ(u32_at(exp, 13), 0x01020304u);
    EXPECT_EQ(exp[17], 1);
    EXPECT_EQ(exp[18], with_iv ? 1 : 0);
    EXPECT_EQ(slice(exp, 19, 16) == iv_, with_iv);
  }
}

TEST_F(KeySlots, ImportPlaintextClearAndRefusals) {
  const Bytes key = pattern(80, 0x61);
  // 576 bits are 72 bytes, the largest plaintext key, and fill frame bytes 12 to 83.
  const Bytes full = sent_alone([&] { return vorn_import_plaintext_key(7, 3, key.data(), 576); });
  ASSERT_EQ(full.size(), 86u);
  expect_destination(full, 7, 3, 576);
  EXPECT_EQ(slice(full, 12, 72), slice(key, 0, 72));

  // 9 bits round up to 2 bytes, at 12 and 13. The other 70 bytes of the field, 14 to 83, must stay
  // as they were before the call.
  const Bytes short_key =
      sent_alone([&] { return vorn_import_plaintext_key(7, 3, key.data(), 9); });
  ASSERT_EQ(short_key.size(), 86u);
  EXPECT_EQ(slice(short_key, 12, 2), slice(key, 0, 2));
  EXPECT_TRUE(not_set(short_key, 14, 70));

  const Bytes clear = sent_alone([] { return vorn_clear_key(6, 14, 32); });
  expect_shape(0, kClear);
  expect_destination(clear, 6, 14, 32);

  // Removes the recorded clear request, so that the empty list at the end speaks for the four
  // refusals below.
  dev().reset();
  // 577 bits would need 73 bytes. The null pointer calls below use 8 bits, a length that is fine
  // by itself, so the pointer alone causes their refusal.
  EXPECT_EQ(vorn_import_plaintext_key(7, 3, key.data(), 577), E_PARAM);
  EXPECT_EQ(vorn_import_plaintext_key(7, 3, nullptr, 8), E_PARAM);
  EXPECT_EQ(vorn_import_wrapped_key(7, 3, nullptr, 8, 1, 128, 0, nullptr), E_PARAM);
  EXPECT_EQ(vorn_export_wrapped_key(7, 3, nullptr, 8, 1, 128, 0, nullptr), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

TEST_F(KeySlots, KeyBytesDoNotStayInTheSharedBuffer) {
  const Bytes key = pattern(72, 0x61);
  ack();
  // A key of the full 72 bytes, so the check below covers the whole key field.
  ASSERT_EQ(vorn_import_plaintext_key(0, 1, key.data(), 576), SUCCESS);
  const std::uint8_t *buf = cmd_buf_ptr_get();
  // Bytes 12 to 83 carried the key in the frame. They must be zero once the call returns, or the
  // key would stay readable in a buffer that later commands share.
  EXPECT_EQ(Bytes(buf + 12, buf + 84), Bytes(72, 0));
}

TEST_F(KeySlots, ExchangeFailureLeavesTheExportUntouched) {
  dev().fail(0x6A);
  OutBuf out;
  // The device's failure code comes back to the caller unchanged, not mapped to one of the
  // client's own codes.
  EXPECT_EQ(vorn_export_wrapped_key(1, 1, out.data(), 256, 1, 256, 1, nullptr), 0x6Au);
  EXPECT_TRUE(out.clean_after(0));
}

// ---- Derivations ------------------------------------------------------------------

// KDF 4/0 (291 bytes), key expansion 4/1 (290), PBKDF 4/2 (156); 8-byte replies.
constexpr FrameShape kKdf{4, 0, 291, 8}, kKeyExpansion{4, 1, 290, 8}, kPbkdf{4, 2, 156, 8};

// The sources are longer than the largest accepted inputs (64 bytes of key or salt, 128 of info),
// so the calls that go one byte over a limit still point at enough memory. The IV source is
// exactly as long as the longest IV, 64 bytes.
const Bytes kInKey = pattern(80, 0x70);
const Bytes kSalt = pattern(80, 0x90);
const Bytes kInfo = pattern(140, 0x20);
const Bytes kDerivIv = pattern(64, 0xC0);

using Derivation = EngineTest;

// In the refused rows iv_len is 0 and is not looked at.
struct IvCase {
  std::uint32_t prf;
  std::uint32_t hash;
  vorn_status_t status;
  std::size_t iv_len;
};

// PRFs 0 and 1 take the IV length from the hash, and hashes 0, 1 and 9 are refused with E_INVALID.
// PRF 2 has a fixed length of 16 and ignores the hash, even 99. Row {3, 99} shows the order: an
// unsupported PRF is reported before a bad hash.
const IvCase kIvCases[] = {
    {0, 2, SUCCESS, 28},    {1, 3, SUCCESS, 32},     {0, 4, SUCCESS, 48},
    {1, 5, SUCCESS, 64},    {0, 6, SUCCESS, 28},     {1, 7, SUCCESS, 32},
    {0, 8, SUCCESS, 32},    {2, 0, SUCCESS, 16},     {2, 99, SUCCESS, 16},
    {0, 0, E_INVALID, 0},   {1, 1, E_INVALID, 0},    {0, 9, E_INVALID, 0},
    {3, 3, E_UNSUPPORT, 0}, {3, 99, E_UNSUPPORT, 0}, {0xFF, 3, E_UNSUPPORT, 0},
};

// All other arguments are valid and constant here and in key_expansion, so only the PRF, hash,
// feedback and IV decide the status.
vorn_status_t kdf(std::uint32_t prf, std::uint32_t hash, std::uint32_t feedback,
                  const std::uint8_t *iv) {
  return _vorn_kdf(6, 14, 256, prf, hash, feedback, iv, 0x11223344u, 0x55667788u, 0, addr(kInKey),
                   256, kSalt.data(), 16, kInfo.data(), 8);
}
vorn_status_t key_expansion(std::uint32_t prf, std::uint32_t hash, std::uint32_t feedback,
                            const std::uint8_t *iv) {
  return _vorn_key_expansion(6, 14, 256, prf, hash, feedback, iv, 0x11223344u, 0x55667788u, 0,
                             addr(kInKey), 256, kInfo.data(), 8);
}

TEST_F(Derivation, IvLengthPerPrfAndHash) {
  for (const IvCase &c : kIvCases) {
    for (const bool expansion : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (expansion ? "expansion" : "kdf") << " prf " << c.prf << " hash " << c.hash);
      dev().reset();
      ack();
      // Feedback 5 rather than 1 shows that any non-zero value asks for an IV and that the value
      // itself is sent, not a reduced 0 or 1.
      const vorn_status_t st = expansion ? key_expansion(c.prf, c.hash, 5, kDerivIv.data())
                                         : kdf(c.prf, c.hash, 5, kDerivIv.data());
      ASSERT_EQ(st, c.status);
      if (st != SUCCESS) {
        EXPECT_TRUE(sent().empty());
        continue;
      }
      const Bytes &f = frame(0);
      EXPECT_EQ(f[12], c.prf);
      EXPECT_EQ(f[13], c.hash);
      EXPECT_EQ(f[14], 5) << "the caller's feedback value";
      // Key expansion has an IV flag at byte 15 and the IV behind it; the KDF has no flag, so its
      // IV starts right after the feedback byte.
      const std::size_t iv_at = expansion ? 16 : 15;
      if (expansion) {
        EXPECT_EQ(f[15], 1);
      }
      EXPECT_EQ(slice(f, iv_at, c.iv_len), slice(kDerivIv, 0, c.iv_len));
      // The IV field is 64 bytes in both frames. A 28-byte IV in the KDF ends at 43, leaving bytes
      // 43 to 78 unset, up to the first parameter at 79.
      EXPECT_TRUE(not_set(f, iv_at + c.iv_len, 64 - c.iv_len));
    }
  }
}

// Without an IV to send, neither PRF nor hash is checked on the client.
TEST_F(Derivation, NoIvNoPrfChecks) {
  // PRF 3 and hash 99 would be refused if an IV were sent. Feedback 0 means none is, although a
  // pointer is passed.
  const Bytes k = sent_alone([] { return kdf(3, 99, 0, kDerivIv.data()); });
  EXPECT_EQ(k.at(14), 0);
  EXPECT_TRUE(not_set(k, 15, 64));
  for (const std::uint32_t feedback : {0u, 1u}) {
    // Key expansion: feedback without an IV is no IV either.
    const std::uint8_t *iv = feedback != 0 ? nullptr : kDerivIv.data();
    // The pairs are feedback 0 with an IV pointer and feedback 1 with a null one. Both must clear
    // the IV flag, while the feedback byte still shows the caller's value.
    const Bytes e = sent_alone([&] { return key_expansion(3, 99, feedback, iv); });
    EXPECT_EQ(e.at(14), feedback);
    EXPECT_EQ(e.at(15), 0);
    EXPECT_TRUE(not_set(e, 16, 64));
  }
  // The KDF sends an IV whenever feedback is set, so it must have one.
  dev().reset();
  // PRF 0 with hash 3 is an accepted pair, so the missing IV is the only reason for the refusal.
  EXPECT_EQ(kdf(0, 3, 1, nullptr), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// E_PARAM for inputs comes before the IV's E_UNSUPPORT and E_INVALID.
TEST_F(Derivation, CheckOrder) {
  const std::uint8_t *iv = kDerivIv.data();
  // PRF 3 with feedback and an IV would give E_UNSUPPORT, so getting E_PARAM proves that the input
  // was checked first. Here the input key is a null address; the next call has one bit too many,
  // 513.
  EXPECT_EQ(_vorn_kdf(1, 1, 128, 3, 9, 1, iv, 0, 0, 0, 0, 128, nullptr, 0, nullptr, 0), E_PARAM);
  EXPECT_EQ(_vorn_kdf(1, 1, 128, 3, 9, 1, iv, 0, 0, 0, addr(kInKey), 513, nullptr, 0, nullptr, 0),
            E_PARAM);
  // Key type 5 names a key held by the device, which takes the input key out of play and leaves
  // the 65-byte salt as the only bad input.
  EXPECT_EQ(_vorn_kdf(1, 1, 128, 3, 9, 1, iv, 0, 0, 5, 2, 8, kSalt.data(), 65, nullptr, 0),
            E_PARAM);
  EXPECT_EQ(_vorn_kdf(1, 1, 128, 3, 9, 1, iv, 0, 0, 5, 2, 8, nullptr, 0, kInfo.data(), 65),
            E_PARAM);
  // With all inputs in order the IV check is reached and its status comes through.
  EXPECT_EQ(_vorn_kdf(1, 1, 128, 3, 9, 1, iv, 0, 0, 5, 2, 8, nullptr, 0, nullptr, 0), E_UNSUPPORT);
  EXPECT_EQ(_vorn_key_expansion(1, 1, 128, 3, 9, 1, iv, 0, 0, 5, 2, 8, kInfo.data(), 129), E_PARAM);
  EXPECT_EQ(_vorn_key_expansion(1, 1, 128, 0, 9, 1, iv, 0, 0, 5, 2, 8, nullptr, 0), E_INVALID);
  EXPECT_EQ(_vorn_pbkdf(1, 1, 128, 0, 3, 1000, 0, 0, 128, nullptr, 0), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

struct LimitCase {
  const char *name;
  // A captureless wrapper per input, so one table can cover three functions with different
  // signatures; only the length varies.
  vorn_status_t (*call)(std::uint32_t len);
  std::uint32_t len;
  vorn_status_t status;
};

// In these wrappers the input key is held by the device, and where there is a feedback argument it
// is 0, so neither the key nor the IV check can get in the way of the length under test.
vorn_status_t kdf_salt(std::uint32_t n) {
  return _vorn_kdf(1, 1, 128, 0, 3, 0, nullptr, 0, 0, 5, 2, 8, kSalt.data(), n, nullptr, 0);
}
vorn_status_t kdf_info(std::uint32_t n) {
  return _vorn_kdf(1, 1, 128, 0, 3, 0, nullptr, 0, 0, 5, 2, 8, nullptr, 0, kInfo.data(), n);
}
vorn_status_t expansion_info(std::uint32_t n) {
  return _vorn_key_expansion(1, 1, 128, 0, 3, 0, nullptr, 0, 0, 5, 2, 8, kInfo.data(), n);
}
vorn_status_t pbkdf_salt(std::uint32_t n) {
  return _vorn_pbkdf(1, 1, 128, 0, 3, 1000, 5, 2, 8, kSalt.data(), n);
}

const LimitCase kLimits[] = {
    {"kdf salt", kdf_salt, 64, SUCCESS},
    {"kdf salt", kdf_salt, 65, E_PARAM},
    {"kdf info", kdf_info, 64, SUCCESS},
    {"kdf info", kdf_info, 65, E_PARAM},
    {"expansion info", expansion_info, 128, SUCCESS},
    {"expansion info", expansion_info, 129, E_PARAM},
    {"pbkdf salt", pbkdf_salt, 64, SUCCESS},
    {"pbkdf salt", pbkdf_salt, 65, E_PARAM},
};

TEST_F(Derivation, SaltAndInfoLimits) {
  for (const LimitCase &c : kLimits) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.len);
    dev().reset();
    ack();
    EXPECT_EQ(c.call(c.len), c.status);
    // The accepted length has to reach the device, and one byte more must not.
    EXPECT_EQ(sent().size(), c.status == SUCCESS ? 1u : 0u);
  }
}

// Where each derivation puts its fields, with the input key given in the call
// and held by the device.
struct DeriveLayout {
  const char *name;
  FrameShape shape;
  // Offsets into the frame, not lengths.
  std::size_t key_type, key_slot, key_bits, key_bytes;  // input key
  // 0 can stand for an absent field because the destination begins at byte 6, so no field here
  // starts at 0.
  std::size_t salt_flag, salt, salt_len;                // 0: none
  std::size_t info_flag, info, info_len;
  std::size_t params;  // param1 (param2 behind it), or iterations
};

// The fields follow each other with fixed room for the data. In the KDF the key takes 93 to 156,
// the salt flag is at 157, the salt takes 158 to 221 and its length is at 222. Key expansion has
// room for 128 bytes of info: 159 + 128 = 287, where the length is.
const DeriveLayout kLayouts[] = {
    {"kdf", kKdf, 87, 88, 89, 93, 157, 158, 222, 223, 224, 288, 79},
    {"expansion", kKeyExpansion, 88, 89, 90, 94, 0, 0, 0, 158, 159, 287, 80},
    {"pbkdf", kPbkdf, 18, 19, 20, 24, 88, 89, 153, 0, 0, 0, 14},
};

// Picks the function by the frame's sub-command. ikey is an address when ikeytype is 0 and a slot
// number otherwise. The salt and info lengths stay 20 and 30 even when their pointers are null,
// which the bare frame relies on.
vorn_status_t derive(const DeriveLayout &l, std::uint32_t ikeytype, std::uintptr_t ikey,
                     std::uint32_t ikeybits, const std::uint8_t *salt, const std::uint8_t *info) {
  if (l.shape.sub == 0) {
    return _vorn_kdf(3, 4, 192, 0, 3, 0, nullptr, 0xA1A2A3A4u, 0xB1B2B3B4u, ikeytype, ikey,
                     ikeybits, salt, 20, info, 30);
  }
  if (l.shape.sub == 1) {
    return _vorn_key_expansion(3, 4, 192, 0, 3, 0, nullptr, 0xA1A2A3A4u, 0xB1B2B3B4u, ikeytype,
                               ikey, ikeybits, info, 30);
  }
  // The iteration count takes the value of param1, so one check at l.params serves all three
  // layouts.
  return _vorn_pbkdf(3, 4, 192, 1, 5, 0xA1A2A3A4u, ikeytype, ikey, ikeybits, salt, 20);
}

TEST_F(Derivation, FieldsWithAKeyInTheCall) {
  for (const DeriveLayout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    // Taken first, because sent_alone resets the device and would discard the request of the full
    // call.
    const Bytes bare = sent_alone([&] { return derive(l, 0, addr(kInKey), 12, nullptr, nullptr); });
    dev().reset();
    ack();
    ASSERT_EQ(derive(l, 0, addr(kInKey), 512, kSalt.data(), kInfo.data()), SUCCESS);
    // 513 bits and a null address are both refused, so of these three calls just the first leaves
    // a request.
    ASSERT_EQ(derive(l, 0, addr(kInKey), 513, kSalt.data(), kInfo.data()), E_PARAM);
    ASSERT_EQ(derive(l, 0, 0, 8, kSalt.data(), kInfo.data()), E_PARAM);
    ASSERT_EQ(sent().size(), 1u);
    expect_shape(0, l.shape);
    const Bytes &f = frame(0);
    expect_destination(f, 3, 4, 192);
    EXPECT_EQ(u32_at(f, l.params), 0xA1A2A3A4u);
    if (l.shape.sub != 2) {
      EXPECT_EQ(u32_at(f, l.params + 4), 0xB1B2B3B4u);
    }
    EXPECT_EQ(f[l.key_type], 0);
    EXPECT_EQ(u32_at(f, l.key_bits), 512u);
    EXPECT_EQ(slice(f, l.key_bytes, 64), slice(kInKey, 0, 64));
    if (l.salt != 0) {
      EXPECT_EQ(f[l.salt_flag], 1);
      EXPECT_EQ(slice(f, l.salt, 20), slice(kSalt, 0, 20));
      EXPECT_EQ(f[l.salt_len], 20);
      EXPECT_EQ(bare[l.salt_flag], 0);
      EXPECT_EQ(bare[l.salt_len], 20) << "the caller's length, though nothing was sent";
      EXPECT_TRUE(not_set(bare, l.salt, 20));
    }
    if (l.info != 0) {
      EXPECT_EQ(f[l.info_flag], 1);
      EXPECT_EQ(slice(f, l.info, 30), slice(kInfo, 0, 30));
      EXPECT_EQ(f[l.info_len], 30);
      EXPECT_EQ(bare[l.info_flag], 0);
      EXPECT_EQ(bare[l.info_len], 30);
    }
    // 12 bits: two key bytes.
    EXPECT_EQ(slice(bare, l.key_bytes, 2), slice(kInKey, 0, 2));
    EXPECT_TRUE(not_set(bare, l.key_bytes + 2, 62));
    // The key is not left behind in the shared buffer.
    const std::uint8_t *buf = cmd_buf_ptr_get();
    // 512 bits fill all 64 bytes of the key field, so the whole field must read zero afterwards.
    EXPECT_EQ(Bytes(buf + l.key_bytes, buf + l.key_bytes + 64), Bytes(64, 0));
  }
}

TEST_F(Derivation, DeviceKeyIsSentAsItsSlotWithoutLengthCheck) {
  for (const DeriveLayout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    dev().reset();
    ack();
    // The bit count is far above the 512 allowed for a key in the call. For a device key it is
    // passed on as it is, and 0x2B is used as a slot number, never read as an address.
    ASSERT_EQ(derive(l, 5, 0x2B, 0xFFFFFFF0u, nullptr, nullptr), SUCCESS);
    const Bytes &f = frame(0);
    EXPECT_EQ(f[l.key_type], 5);
    EXPECT_EQ(f[l.key_slot], 0x2B);
    EXPECT_EQ(u32_at(f, l.key_bits), 0xFFFFFFF0u);
    EXPECT_TRUE(not_set(f, l.key_bytes, 64));
  }
}

}  // namespace
}  // namespace hexra::engine_test
