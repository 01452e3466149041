// Encryption, decryption, digesting, signing and verification (features
// 0x0E-0x12), the held outputs of the two-call length query included.
#include <functional>

#include "p11_fixture.h"

namespace hexra::p11_test {
namespace {

using OperationTest = P11Test;

// Drives the PKCS#11 encrypt, decrypt, digest, sign and verify calls against a scripted device,
// checking return codes, caller buffers and the request frames sent. Replies are queued with
// reply, output_reply or dev().fail ahead of the calls that use them, so the queue order has to
// match the order of exchanges. sent() gives the requests so far, and its size tells whether a
// call reached the device, was refused locally or was answered from an output held for its
// session. Held outputs and the reply queue carry over from step to step within a test, so
// inserting or moving a call shifts the request indexes and counts checked after it.
constexpr std::uint8_t kSign = 0x0E, kVerify = 0x0F, kEncrypt = 0x10, kDecrypt = 0x11,
                       kDigest = 0x12;

// Output, status last: [262] length, [266] bytes, [1766] CK_RV.
void output_reply(const Bytes &out, CK_RV rv = CKR_OK) {
  // The bytes start at 266 and the status sits at 1766, so a reply has room for 1500 output bytes.
  // An empty out with an error in rv scripts a refusal.
  P11Test::reply(1772, {{262, u32(static_cast<std::uint32_t>(out.size()))},
                        {266, out},
                        {1766, u32(static_cast<std::uint32_t>(rv))}});
}

// The four keyed inits share one frame layout and differ in the feature byte, so they run from a
// table. C_DigestInit takes no key and is checked separately at the end.
TEST_F(OperationTest, KeyedInitFrames) {
  initialise();
  Bytes iv = pattern(16, 0x10);
  // The mechanism type is wider than 32 bits on purpose: the frame field holds four bytes, so
  // 0x1'0000'1082 has to go out as 0x1082. The key handle 0x1'0000'0009 passed below goes out as 9
  // in the same way.
  CK_MECHANISM with{0x1'0000'1082u, iv.data(), iv.size()};
  CK_MECHANISM without{CKM_AES_ECB, nullptr, 0};
  using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
  const std::vector<std::pair<Init, std::uint8_t>> inits = {{C_EncryptInit, kEncrypt},
                                                            {C_DecryptInit, kDecrypt},
                                                            {C_SignInit, kSign},
                                                            {C_VerifyInit, kVerify}};
  for (const auto &[init, feature] : inits) {
    SCOPED_TRACE(int(feature));
    // Request indexes restart at 0 for each feature.
    dev().reset();
    reply(268, {{262, u32(CKR_KEY_TYPE_INCONSISTENT)}});
    EXPECT_EQ(init(5, &with, 0x1'0000'0009u), CKR_KEY_TYPE_INCONSISTENT);
    // The parameter length 16 is expected twice, at 270 and again at 278 right before the
    // parameter bytes, with the key handle between them at 274.
    expect_request(0, {feature, 0, 1784, 268},
                   {{262, u32(5)},
                    {266, u32(0x1082)},
                    {270, u32(16)},
                    {274, u32(9)},
                    {278, u32(16)},
                    {282, iv}});
    reply(268, {{262, u32(0)}});
    EXPECT_EQ(init(5, &without, 9), CKR_OK);
    expect_request(1, {feature, 0, 1784, 268},
                   {{262, u32(5)}, {266, u32(CKM_AES_ECB)}, {274, u32(9)}});
    // One byte more than the 1500 the parameter area takes.
    Bytes big(1501);
    CK_MECHANISM too_long{CKM_AES_CBC, big.data(), big.size()};
    EXPECT_EQ(init(5, &too_long, 9), CKR_DATA_LEN_RANGE);
    // Still the two requests from above: the oversized parameter was refused before anything was
    // sent.
    EXPECT_EQ(sent().size(), 2u);
  }
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_DigestInit(5, &with), CKR_OK);
  // Index 2, because the last loop pass left its two requests in place. Without a key handle the
  // second length moves up from 278 to 274 and the parameter from 282 to 278, which makes the
  // frame 4 bytes shorter, 1780 instead of 1784.
  expect_request(2, {kDigest, 0, 1780, 268},
                 {{262, u32(5)}, {266, u32(0x1082)}, {270, u32(16)}, {274, u32(16)}, {278, iv}});
}

TEST_F(OperationTest, DataFrames) {
  initialise();
  Bytes data = pattern(40, 0x30);
  CK_BYTE out[1500];
  CK_ULONG n = 0;
  // One row per call: how to make it, the feature, sub-function, request size and reply size
  // expected, and the fields its request has to carry.
  struct Case {
    const char *name;
    std::function<CK_RV()> call;
    Shape shape;
    Fields fields;
    bool output;  // answered with an output reply, else status only
  };
  // Most data calls carry the length at both 266 and 270, ahead of the bytes at 274.
  const Fields both{{262, u32(3)}, {266, u32(40)}, {270, u32(40)}, {274, data}};
  // C_DigestUpdate and C_SignUpdate are expected with the length at 270 and none listed at 266,
  // although C_VerifyUpdate, with the same frame size, uses both.
  const Fields second{{262, u32(3)}, {270, u32(40)}, {274, data}};
  const std::vector<Case> cases = {
      {"C_Encrypt",
       [&] {
         // n is the buffer size on entry and the output length on return, so each output call sets
         // it afresh rather than inherit what the previous call left there.
         n = sizeof out;
         return C_Encrypt(3, data.data(), 40, out, &n);
       },
       {kEncrypt, 1, 1776, 1772},
       both,
       true},
      {"C_Decrypt",
       [&] {
         n = sizeof out;
         return C_Decrypt(3, data.data(), 40, out, &n);
       },
       {kDecrypt, 1, 1776, 1772},
       both,
       true},
      {"C_Sign",
       [&] {
         n = sizeof out;
         return C_Sign(3, data.data(), 40, out, &n);
       },
       {kSign, 1, 1776, 1772},
       both,
       true},
      {"C_Digest",
       [&] {
         n = sizeof out;
         return C_Digest(3, data.data(), 40, out, &n);
       },
       {kDigest, 1, 1776, 1772},
       both,
       true},
      {"C_Digest empty",
       [&] {
         // A null pointer with length 0 is valid input: the request still goes out, and just the
         // session is listed for it.
         n = sizeof out;
         return C_Digest(3, nullptr, 0, out, &n);
       },
       {kDigest, 1, 1776, 1772},
       {{262, u32(3)}},
       true},
      {"C_EncryptUpdate",
       [&] {
         n = sizeof out;
         return C_EncryptUpdate(3, data.data(), 40, out, &n);
       },
       {kEncrypt, 2, 1776, 1772},
       both,
       true},
      {"C_DecryptUpdate",
       [&] {
         n = sizeof out;
         return C_DecryptUpdate(3, data.data(), 40, out, &n);
       },
       {kDecrypt, 2, 1776, 1772},
       both,
       true},
      {"C_VerifyUpdate",
       [&] { return C_VerifyUpdate(3, data.data(), 40); },
       {kVerify, 2, 1776, 268},
       both,
       false},
      {"C_DigestUpdate",
       [&] { return C_DigestUpdate(3, data.data(), 40); },
       {kDigest, 2, 1776, 268},
       second,
       false},
      {"C_SignUpdate",
       [&] { return C_SignUpdate(3, data.data(), 40); },
       {kSign, 2, 1776, 268},
       second,
       false},
      {"C_VerifyFinal",
       [&] { return C_VerifyFinal(3, data.data(), 40); },
       {kVerify, 4, 1776, 268},
       both,
       false},
      {"C_EncryptFinal",
       [&] {
         n = sizeof out;
         return C_EncryptFinal(3, out, &n);
       },
       {kEncrypt, 4, 268, 1772},
       {{262, u32(3)}},
       true},
      {"C_DecryptFinal",
       [&] {
         n = sizeof out;
         return C_DecryptFinal(3, out, &n);
       },
       {kDecrypt, 4, 268, 1772},
       {{262, u32(3)}},
       true},
      {"C_DigestFinal",
       [&] {
         n = sizeof out;
         return C_DigestFinal(3, out, &n);
       },
       {kDigest, 4, 268, 1772},
       {{262, u32(3)}},
       true},
      {"C_SignFinal",
       [&] {
         n = sizeof out;
         return C_SignFinal(3, out, &n);
       },
       {kSign, 4, 268, 1772},
       {{262, u32(3)}},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    if (c.output) {
      // The update calls read their status at 262, while single-part and final calls read a length
      // there and the status at 1766. Writing the code to both places lets one script serve both
      // layouts; taken as a length it is 0x91, or 145, which is within the 1500 bytes a reply can
      // hold.
      reply(1772, {{262, u32(CKR_OPERATION_NOT_INITIALIZED)},
                   {1766, u32(CKR_OPERATION_NOT_INITIALIZED)}});
    } else {
      reply(268, {{262, u32(CKR_OPERATION_NOT_INITIALIZED)}});
    }
    // Getting the device's own code back shows that the call read its status from the right
    // offset.
    EXPECT_EQ(c.call(), CKR_OPERATION_NOT_INITIALIZED);
    expect_request(0, c.shape, c.fields);
  }
}

TEST_F(OperationTest, OutputReplies) {
  initialise();
  Bytes data = pattern(20, 1);
  CK_BYTE out[64];
  CK_ULONG n = sizeof out;
  output_reply(pattern(32, 0x80));
  EXPECT_EQ(C_Encrypt(3, data.data(), 20, out, &n), CKR_OK);
  // n started as the buffer size, 64, and now holds the 32 bytes actually written.
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(Bytes(out, out + 32), pattern(32, 0x80));
  // Updates: status first, then length and bytes.
  n = sizeof out;
  // In this layout the status takes the place of the length at 262, which pushes the length to 266
  // and the bytes to 270.
  reply(1772, {{262, u32(0)}, {266, u32(16)}, {270, pattern(16, 0x90)}});
  EXPECT_EQ(C_DecryptUpdate(3, data.data(), 20, out, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(Bytes(out, out + 16), pattern(16, 0x90));
  // A length the reply cannot hold.
  n = sizeof out;
  // 1501 is one more than the 1500 byte output area, so trusting it would read past the output
  // bytes into the fields behind them.
  reply(1772, {{262, u32(1501)}});
  EXPECT_EQ(C_DigestFinal(3, out, &n), CKR_DEVICE_ERROR);
  n = sizeof out;
  // With the top bit set, this length would be negative as a signed 32-bit number and slip under
  // an upper limit, so the comparison has to be unsigned.
  reply(1772, {{262, u32(0)}, {266, u32(0x8000'0000)}});
  EXPECT_EQ(C_EncryptUpdate(3, data.data(), 20, out, &n), CKR_DEVICE_ERROR);
  EXPECT_EQ(C_Encrypt(3, data.data(), 20, out, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(OperationTest, AreaLimits) {
  initialise();
  Bytes big(1501), data(1000), sig(600), fits(500);
  CK_BYTE out[16];
  CK_ULONG n = sizeof out;
  EXPECT_EQ(C_Encrypt(3, big.data(), 1501, out, &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_Sign(3, big.data(), 1501, out, &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_DigestUpdate(3, big.data(), 1501), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_VerifyFinal(3, big.data(), 1501), CKR_DATA_LEN_RANGE);
  // The limit applies to data and signature together: 1000 and 600 each fit in 1500, but their sum
  // of 1600 does not.
  EXPECT_EQ(C_Verify(3, data.data(), 1000, sig.data(), 600), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_Verify(3, big.data(), 1501, sig.data(), 0), CKR_DATA_LEN_RANGE);
  // None of the six refusals reached the device.
  EXPECT_TRUE(sent().empty());
  data = pattern(1000, 0);
  fits = pattern(500, 0x40);
  reply(268, {{262, u32(CKR_SIGNATURE_INVALID)}});
  // 1000 + 500 is exactly 1500, the largest pair that fits, so the request is sent and the
  // device's verdict comes back unchanged.
  EXPECT_EQ(C_Verify(3, data.data(), 1000, fits.data(), 500), CKR_SIGNATURE_INVALID);
  // Both lengths and their sum come before the bytes. The signature follows the data without a
  // gap, so here it starts at 278 + 1000 = 1278.
  expect_request(0, {kVerify, 1, 1780, 268},
                 {{262, u32(3)},
                  {266, u32(1000)},
                  {270, u32(500)},
                  {274, u32(1500)},
                  {278, cat({data, fits})}});
}

// One output is followed through several sessions, with sent().size() as a running total: a step
// that leaves it unchanged was answered from a held output.
TEST_F(OperationTest, HeldSignature) {
  initialise();
  Bytes data = pattern(10, 0);
  const Bytes sig = pattern(64, 0xA0);
  CK_BYTE out[80];
  CK_ULONG n = 0;
  // Length query, then the signature without a second request.
  output_reply(sig);
  EXPECT_EQ(C_Sign(1, data.data(), 10, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 64u);
  n = sizeof out;
  EXPECT_EQ(C_Sign(1, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(Bytes(out, out + 64), sig);
  EXPECT_EQ(sent().size(), 1u);

  // Too short a buffer: the length, nothing written; the retry gets it.
  std::fill(std::begin(out), std::end(out), 0xEE);
  n = 10;
  output_reply(sig);
  // This sends a second request, because handing over the signature above used up the held one.
  EXPECT_EQ(C_SignFinal(1, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(Bytes(out, out + 80), Bytes(80, 0xEE));
  // Another session is not answered from it.
  n = sizeof out;
  output_reply(pattern(64, 0x10));
  EXPECT_EQ(C_Sign(2, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), pattern(64, 0x10));
  EXPECT_EQ(sent().size(), 3u);
  // ... nor does its reply take session 1's away: threads signing in
  // different sessions each get their own.
  n = sizeof out;
  // The output held here came from C_SignFinal, yet C_Sign on the same session collects it: the
  // two calls share what is held for signing.
  EXPECT_EQ(C_Sign(1, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), sig);
  EXPECT_EQ(sent().size(), 3u);

  // C_SignInit drops the session's own, even before initialisation, and
  // only that one.
  n = 0;
  output_reply(sig);
  EXPECT_EQ(C_Sign(1, data.data(), 10, nullptr, &n), CKR_OK);
  output_reply(pattern(64, 0x50));
  EXPECT_EQ(C_Sign(2, data.data(), 10, nullptr, &n), CKR_OK);
  // Clearing the flag makes C_SignInit fail at once, which shows that the drop happens ahead of
  // the initialisation check. It has to be set again before the next C_Sign.
  isInitialised = 0;
  EXPECT_EQ(C_SignInit(1, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  isInitialised = 1;
  n = sizeof out;
  output_reply(pattern(64, 0x30));
  // Session 1's old signature is gone, so this needs a new request, the sixth, and returns the new
  // bytes.
  EXPECT_EQ(C_Sign(1, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), pattern(64, 0x30));
  EXPECT_EQ(sent().size(), 6u);
  n = sizeof out;
  // Session 2's output survived the other session's init and is delivered without a seventh
  // request.
  EXPECT_EQ(C_Sign(2, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), pattern(64, 0x50));
  EXPECT_EQ(sent().size(), 6u);

  // A failed signing reply zeroes the length and leaves other sessions'
  // outputs alone.
  n = 0;
  output_reply(sig);
  EXPECT_EQ(C_Sign(1, data.data(), 10, nullptr, &n), CKR_OK);
  n = sizeof out;
  output_reply({}, CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_Sign(3, data.data(), 10, out, &n), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(n, 0u);
  n = sizeof out;
  EXPECT_EQ(C_Sign(1, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), sig);
  EXPECT_EQ(sent().size(), 8u);

  // Closing a session drops its outputs: a later session given the same
  // handle is never answered from them.
  n = 0;
  output_reply(sig);
  EXPECT_EQ(C_Sign(7, data.data(), 10, nullptr, &n), CKR_OK);
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_CloseSession(7), CKR_OK);
  CK_SESSION_HANDLE again = 0;
  reply(272, {{262, u32(7)}, {266, u32(0)}});
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
  // The case depends on the handle really being reused, so the test stops here if it is not.
  ASSERT_EQ(again, 7u);
  n = sizeof out;
  output_reply(pattern(64, 0x60));
  EXPECT_EQ(C_Sign(7, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), pattern(64, 0x60));
  // Four more requests since the count of 8: the length query, the close, the open and a fresh
  // signing.
  EXPECT_EQ(sent().size(), 12u);
  // A failed exchange leaves a held one alone.
  n = 0;
  output_reply(sig);
  EXPECT_EQ(C_Sign(5, data.data(), 10, nullptr, &n), CKR_OK);
  dev().fail(E_IO_READ);
  n = sizeof out;
  EXPECT_EQ(C_Sign(6, data.data(), 10, out, &n), CKR_DEVICE_ERROR);
  n = sizeof out;
  // Counted after the failed call, so the comparison below covers session 5's retry alone.
  const std::size_t before = sent().size();
  EXPECT_EQ(C_Sign(5, data.data(), 10, out, &n), CKR_OK);
  EXPECT_EQ(Bytes(out, out + 64), sig);
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(C_Sign(1, data.data(), 10, out, nullptr), CKR_ARGUMENTS_BAD);
}

// A call whose exchange failed may have left its operation running on the
// device although the application was told it failed. The next init that the
// device refuses with CKR_OPERATION_ACTIVE ends it (a single-part call with
// no data) and is sent again; without a failed exchange the refusal stands.
TEST_F(OperationTest, InitAfterAFailedExchangeEndsTheLeftoverOperation) {
  initialise();
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  Bytes data = pattern(32, 0x40);
  CK_BYTE out[64];
  // single_total and single_reply are the frame sizes of the feature's single-part call, which is
  // what ends a leftover operation.
  struct Case {
    std::uint8_t feature;
    std::uint16_t single_total, single_reply;
    std::function<CK_RV()> init, failing_call;
  };
  const std::vector<Case> cases = {
      {kSign, 1776, 1772, [&] { return C_SignInit(4, &mech, 9); },
       [&] {
         CK_ULONG n = sizeof out;
         return C_Sign(4, data.data(), 32, out, &n);
       }},
      {kVerify, 1780, 268, [&] { return C_VerifyInit(4, &mech, 9); },
       [&] { return C_VerifyUpdate(4, data.data(), 32); }},
      {kDigest, 1776, 1772, [&] { return C_DigestInit(4, &mech); },
       [&] { return C_DigestUpdate(4, data.data(), 32); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.feature));
    // The digest init has no key handle field, hence 4 bytes less.
    const std::uint16_t init_total = c.feature == kDigest ? 1780 : 1784;
    dev().reset();
    reply(268, {{262, u32(0)}});
    ASSERT_EQ(c.init(), CKR_OK);
    // The exchange breaks after a successful init, so the module cannot know whether the device
    // still has the operation open.
    dev().fail(E_IO_READ);
    EXPECT_EQ(c.failing_call(), CKR_DEVICE_ERROR);
    // Three replies for a single init call: the refusal, the answer to the ending call and the
    // answer to the repeated init.
    reply(268, {{262, u32(CKR_OPERATION_ACTIVE)}});
    reply(c.single_reply, {});  // the leftover's end: its answer does not matter
    reply(268, {{262, u32(0)}});
    EXPECT_EQ(c.init(), CKR_OK);
    // In order: the first init, the failed call, the refused init, the ending call and the
    // repeated init.
    ASSERT_EQ(sent().size(), 5u);
    EXPECT_EQ(sent()[2].feature, c.feature);
    EXPECT_EQ(sent()[2].sub, 0);
    EXPECT_EQ(sent()[2].frame.size(), init_total);
    expect_request(3, {c.feature, 1, c.single_total, c.single_reply}, {{262, u32(4)}});
    // The repeated init has to match the refused one byte for byte, even though the ending call
    // was sent in between.
    EXPECT_EQ(sent()[4].frame, sent()[2].frame);
    // That init settled the device's state: a refusal now is the application's.
    reply(268, {{262, u32(CKR_OPERATION_ACTIVE)}});
    EXPECT_EQ(c.init(), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(sent().size(), 6u);
  }
}

// The length query and the short buffer work for every call with output as
// for signing: the output is held, never written past the caller's buffer.
TEST_F(OperationTest, LengthQueryForEveryOutputCall) {
  initialise();
  Bytes data = pattern(16, 0);
  const Bytes result = pattern(48, 0x60);
  // The buffer and length are parameters so that the same call can be repeated with a null, a
  // short and a sufficient buffer. status_first picks the reply layout of the update calls.
  struct Case {
    const char *name;
    std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)> call;
    bool status_first;
  };
  const std::vector<Case> cases = {
      {"C_Encrypt",
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Encrypt(3, data.data(), 16, o, l); }, false},
      {"C_Decrypt",
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Decrypt(3, data.data(), 16, o, l); }, false},
      {"C_Digest",
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_Digest(3, data.data(), 16, o, l); }, false},
      {"C_EncryptFinal", [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_EncryptFinal(3, o, l); },
       false},
      {"C_DecryptFinal", [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_DecryptFinal(3, o, l); },
       false},
      {"C_DigestFinal", [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_DigestFinal(3, o, l); },
       false},
      {"C_EncryptUpdate",
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_EncryptUpdate(3, data.data(), 16, o, l); },
       true},
      {"C_DecryptUpdate",
       [&](CK_BYTE_PTR o, CK_ULONG_PTR l) { return C_DecryptUpdate(3, data.data(), 16, o, l); },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    // Two replies for five calls: one for the first three, one for the last two.
    for (int i = 0; i < 2; ++i) {
      if (c.status_first) {
        reply(1772, {{262, u32(0)}, {266, u32(48)}, {270, result}});
      } else {
        output_reply(result);
      }
    }
    CK_BYTE out[64];
    std::fill(std::begin(out), std::end(out), 0xEE);
    CK_ULONG n = 0;
    EXPECT_EQ(c.call(nullptr, &n), CKR_OK);  // null buffer: the length
    EXPECT_EQ(n, 48u);
    // One byte short of the 48 needed, the closest case that still has to be refused.
    n = 47;
    EXPECT_EQ(c.call(out, &n), CKR_BUFFER_TOO_SMALL);  // short: the length again
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(Bytes(out, out + 64), Bytes(64, 0xEE));
    n = 48;
    EXPECT_EQ(c.call(out, &n), CKR_OK);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(Bytes(out, out + 48), result);
    // The 16 bytes past the output keep their fill value, so exactly 48 were written.
    EXPECT_EQ(Bytes(out + 48, out + 64), Bytes(16, 0xEE));
    EXPECT_EQ(sent().size(), 1u);  // one device request for all three
    // Too short on the first call: held as well.
    n = 8;
    // The delivery above emptied the hold, so this call takes the second reply and its output is
    // held in turn.
    EXPECT_EQ(c.call(out, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 48u);
    n = 64;
    // Collecting it also leaves nothing held for session 3, which the next case uses too.
    EXPECT_EQ(c.call(out, &n), CKR_OK);
    EXPECT_EQ(sent().size(), 2u);
  }
}

// initialise() is left out and no reply is queued, so each call has to stop at the initialisation
// check.
TEST_F(OperationTest, CallsBeforeInitialiseSendNothing) {
  CK_BYTE b[8];
  CK_ULONG n = 8;
  CK_MECHANISM m{CKM_SHA256, nullptr, 0};
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_EncryptInit", [&] { return C_EncryptInit(1, &m, 2); }},
      {"C_Encrypt", [&] { return C_Encrypt(1, b, 8, b, &n); }},
      {"C_DecryptUpdate", [&] { return C_DecryptUpdate(1, b, 8, b, &n); }},
      {"C_DigestInit", [&] { return C_DigestInit(1, &m); }},
      {"C_DigestFinal", [&] { return C_DigestFinal(1, b, &n); }},
      {"C_SignInit", [&] { return C_SignInit(1, &m, 2); }},
      {"C_Sign", [&] { return C_Sign(1, b, 8, b, &n); }},
      {"C_SignUpdate", [&] { return C_SignUpdate(1, b, 8); }},
      {"C_VerifyInit", [&] { return C_VerifyInit(1, &m, 2); }},
      {"C_Verify", [&] { return C_Verify(1, b, 8, b, 8); }},
      {"C_VerifyFinal", [&] { return C_VerifyFinal(1, b, 8); }},
  };
  for (const auto &[name, call] : calls) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  EXPECT_TRUE(sent().empty());
}

// Plaintext going out and coming back, and a key value in a template, do not
// stay in the shared frame buffer once the call has returned, whatever its
// outcome.
TEST_F(OperationTest, FrameBufferIsClearedAfterEveryCall) {
  initialise();
  // The assertion returns from the lambda and not from the test, so after a failure the later
  // cases still run.
  const auto expect_clear = [](const char *after) {
    const std::uint8_t *buf = dev().buffer();
    for (std::size_t i = 0; i < 2368; ++i) ASSERT_EQ(buf[i], 0) << after << ": byte " << i;
  };
  Bytes data = pattern(48, 0x31);
  CK_BYTE out[64];
  CK_ULONG n = sizeof out;
  output_reply(pattern(32, 0x80));
  ASSERT_EQ(C_Encrypt(3, data.data(), 48, out, &n), CKR_OK);
  expect_clear("C_Encrypt");
  n = sizeof out;
  // A refusal that still carries 32 output bytes: they must be wiped although the caller is not
  // given them.
  output_reply(pattern(32, 0x90), CKR_ENCRYPTED_DATA_INVALID);
  ASSERT_EQ(C_Decrypt(3, data.data(), 48, out, &n), CKR_ENCRYPTED_DATA_INVALID);
  expect_clear("C_Decrypt refused");
  n = sizeof out;
  // Here the exchange itself fails, so the clearing cannot depend on a reply having arrived.
  dev().fail(E_BUSY);
  ASSERT_EQ(C_Decrypt(3, data.data(), 48, out, &n), CKR_DEVICE_ERROR);
  expect_clear("C_Decrypt without a device");
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  Bytes value = pattern(32, 0xA0);
  // The 32 key bytes travel in the request, so this case covers data going out rather than data
  // coming back.
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, value.data(), 32}};
  CK_OBJECT_HANDLE h = 0;
  reply(272, {{262, u32(9)}, {266, u32(0)}});
  ASSERT_EQ(C_CreateObject(3, tmpl, 2, &h), CKR_OK);
  expect_clear("C_CreateObject");
}

}  // namespace
}  // namespace hexra::p11_test
