// The function list, the local calls, the exported data, the envelope's
// failure rule and the module lock.
#include <functional>
#include <string>
#include <thread>

#include "p11_fixture.h"

extern "C" {
struct mechanism_row {
  char name[64];
  std::uint32_t type, min, max, flags, last;
};
extern const mechanism_row mechanism_table[16];
extern const CK_ULONG ulong_attribute[7];
}

namespace hexra::p11_test {
namespace {

using ModuleTest = P11Test;

TEST_F(ModuleTest, FunctionListIsVersion240WithEveryEntrySet) {
  EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);  // needs no initialisation
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 40);
  // The 68 entries follow the version, all set.
  static_assert(sizeof(CK_FUNCTION_LIST) == sizeof(CK_VERSION) + 6 + 68 * sizeof(void *));
  // Reads the entries as an array of pointers starting at C_Initialize. This works only while they
  // are contiguous, which the size check above ensures: 2 version bytes, 6 of padding, then 68
  // pointers.
  const auto *entries = reinterpret_cast<void *const *>(&list->C_Initialize);
  for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  EXPECT_EQ(list->C_Sign, &C_Sign);
  EXPECT_EQ(list->C_GenerateRandom, &C_GenerateRandom);
}

TEST_F(ModuleTest, UnofferedEntriesAnswerNotSupportedOnceInitialised) {
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
  CK_ULONG n = 0;
  CK_SLOT_ID slot = 0;
  // The lambdas capture by reference and run twice, once on each side of initialise(). Their
  // handles and null pointers are arbitrary, as a stub answers before it would need them.
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> stubs = {
      {"C_GetOperationState", [&] { return f->C_GetOperationState(1, nullptr, &n); }},
      {"C_SetOperationState", [&] { return f->C_SetOperationState(1, nullptr, 0, 0, 0); }},
      {"C_CopyObject", [&] { return f->C_CopyObject(1, 2, nullptr, 0, nullptr); }},
      {"C_DigestKey", [&] { return f->C_DigestKey(1, 2); }},
      {"C_SignRecoverInit", [&] { return f->C_SignRecoverInit(1, nullptr, 2); }},
      {"C_SignRecover", [&] { return f->C_SignRecover(1, nullptr, 0, nullptr, &n); }},
      {"C_VerifyRecoverInit", [&] { return f->C_VerifyRecoverInit(1, nullptr, 2); }},
      {"C_VerifyRecover", [&] { return f->C_VerifyRecover(1, nullptr, 0, nullptr, &n); }},
      {"C_DigestEncryptUpdate",
       [&] { return f->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, &n); }},
      {"C_DecryptDigestUpdate",
       [&] { return f->C_DecryptDigestUpdate(1, nullptr, 0, nullptr, &n); }},
      {"C_SignEncryptUpdate", [&] { return f->C_SignEncryptUpdate(1, nullptr, 0, nullptr, &n); }},
      {"C_DecryptVerifyUpdate",
       [&] { return f->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, &n); }},
      {"C_WaitForSlotEvent", [&] { return f->C_WaitForSlotEvent(0, &slot, nullptr); }},
  };
  // The initialised check comes first, so even an entry that is not offered reports the missing
  // initialisation.
  for (const auto &[name, call] : stubs) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  initialise();
  for (const auto &[name, call] : stubs) EXPECT_EQ(call(), CKR_FUNCTION_NOT_SUPPORTED) << name;
  EXPECT_TRUE(sent().empty());
}

TEST_F(ModuleTest, InitializeSelectsTheDeviceAndChecksReserved) {
  // The start result is logged as a signed number, so 0xFFFFFFFF appears as -1 in the line
  // expected below.
  hexra::test::glue().start_result = 0xFFFFFFFF;
  EXPECT_EQ(C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(isInitialised, 0);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "app_err: C_Initialize: vorn_cmd_iface_init failed, check = -1");

  // The start has to succeed now, or its failure would end the call before pReserved is looked at.
  hexra::test::glue().start_result = 0;
  int reserved = 0;
  CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &reserved;
  EXPECT_EQ(C_Initialize(&args), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(isInitialised, 0);
  // The log accumulates over the test, so the second failure is at index 1.
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(log_lines()[1], "app_err: C_Initialize: pReserved must be set to NULL_PTR");

  args.pReserved = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(C_Initialize(&args), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);  // again: selects again
  EXPECT_EQ(isInitialised, 1);
  EXPECT_EQ(std::wstring(serial_number), std::wstring(hexra::test::kBoundSerial));
  int starts = 0;
  for (const std::string &c : hexra::test::glue().calls) starts += c.rfind("start", 0) == 0;
  // Four C_Initialize calls give four starts. The call refused for pReserved is among them, so the
  // device is selected before that argument is checked, and a repeated call is not
  // short-circuited.
  EXPECT_EQ(starts, 4);
  EXPECT_TRUE(sent().empty());
}

TEST_F(ModuleTest, GetInfoAndFinalize) {
  CK_INFO info{};
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  initialise();
  int reserved = 0;
  // A refused C_Finalize closes no sessions: the request count checked after the next call covers
  // both.
  EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  // Closes the process's sessions (their exchanges fail here: no reply is
  // queued) and answers CKR_OK whatever the device says.
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(sent().size(), kOwnSessions);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);  // still initialised
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.manufacturerID), 32),
            "Halvo Technology Inc            ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.libraryDescription), 32),
            "Halvo PKCS#11 Library           ");
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 2);
  // The count has not moved since C_Finalize, so C_GetInfo is answered without asking the device.
  EXPECT_EQ(sent().size(), kOwnSessions);
}

TEST_F(ModuleTest, MechanismTableRows) {
  struct Row {
    const char *name;
    std::uint32_t type, min, max, flags;
  };
  const Row rows[16] = {
      {"CKM_SHA224", 0x255, 0, 0, 0x400},
      {"CKM_SHA256", 0x250, 0, 0, 0x400},
      {"CKM_SHA384", 0x260, 0, 0, 0x400},
      {"CKM_SHA512", 0x270, 0, 0, 0x400},
      {"CKM_SHA224_HMAC", 0x256, 28, 512, 0x2800},
      {"CKM_SHA256_HMAC", 0x251, 32, 512, 0x2800},
      {"CKM_SHA384_HMAC", 0x261, 48, 512, 0x2800},
      {"CKM_SHA512_HMAC", 0x271, 64, 512, 0x2800},
      {"CKM_GENERIC_SECRET_KEY_GEN", 0x350, 1, 64, 0x8000},
      {"CKM_AES_KEY_GEN", 0x1080, 16, 32, 0x8000},
      {"CKM_AES_ECB", 0x1081, 16, 32, 0x300},
      {"CKM_AES_CBC", 0x1082, 16, 32, 0x20300},
      {"CKM_AES_CBC_PAD", 0x1085, 16, 32, 0x300},
      {"CKM_EC_KEY_PAIR_GEN", 0x1040, 112, 521, 0x1910000},
      {"CKM_ECDSA", 0x1041, 112, 521, 0x1902800},
      {"CKM_ECDH1_DERIVE", 0x1050, 112, 521, 0x1980000},
  };
  static_assert(sizeof(mechanism_row) == 84);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(rows[i].name);
    const mechanism_row &m = mechanism_table[i];
    // Compares the full 64 bytes, so the rest of the name field must be zeros and not just the
    // first byte after the name.
    EXPECT_EQ(std::string(m.name, 64),
              std::string(rows[i].name) + std::string(64 - std::strlen(rows[i].name), '\0'));
    EXPECT_EQ(m.type, rows[i].type);
    EXPECT_EQ(m.min, rows[i].min);
    EXPECT_EQ(m.max, rows[i].max);
    EXPECT_EQ(m.flags, rows[i].flags);
    EXPECT_EQ(m.last, 0u);
  }
  // Compared by position, so the order matters and the repeated 0x87, at indexes 4 and 6, is
  // expected.
  const CK_ULONG want[7] = {0x0, 0x100, 0x161, 0x80, 0x87, 0x88, 0x87};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ulong_attribute[i], want[i]) << i;
}

// A failed one-shot exchange (link error or device frame status) is
// CKR_DEVICE_ERROR whatever the call.
TEST_F(ModuleTest, FailedExchangeIsDeviceError) {
  initialise();
  CK_ULONG n = 4;
  CK_SLOT_ID slots[4];
  CK_SLOT_INFO slot{};
  CK_SESSION_HANDLE session = 0;
  CK_BYTE buf[64];
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  // No session is opened first: handle 1 is made up, and the calls still have to reach the device
  // for the queued failure to be seen.
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_GetSlotList", [&] { return C_GetSlotList(CK_TRUE, slots, &n); }},
      {"C_GetSlotInfo", [&] { return C_GetSlotInfo(0, &slot); }},
      {"C_OpenSession",
       [&] { return C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }},
      {"C_CloseSession", [&] { return C_CloseSession(1); }},
      {"C_DestroyObject", [&] { return C_DestroyObject(1, 2); }},
      {"C_DigestInit", [&] { return C_DigestInit(1, &mech); }},
      {"C_Sign",
       [&] {
         // n is shared with C_GetSlotList, where it is the capacity of slots (4). Here it has to
         // be the size of the signature buffer, so it is set again right before the call.
         n = sizeof buf;
         return C_Sign(1, buf, 4, buf, &n);
       }},
      {"C_GenerateRandom", [&] { return C_GenerateRandom(1, buf, 16); }},
  };
  for (const auto &[name, call] : calls) {
    // One failure is queued for each call, to be used up by that call's single exchange.
    dev().fail(E_IO_READ);
    EXPECT_EQ(call(), CKR_DEVICE_ERROR) << name;
  }
  // Exactly one request per call: a failed exchange is not retried, and no call fails before
  // sending.
  EXPECT_EQ(sent().size(), calls.size());
}

// Threads calling at once never interleave their frames: every request is
// whole (CRC over its own bytes) and every reply goes to the caller that sent
// the request.
TEST_F(ModuleTest, ConcurrentCallsAreSerialised) {
  initialise();
  constexpr int kThreads = 4, kCalls = 250;
  // All 1,000 replies are queued before the first thread starts, so the test does not touch the
  // queue while calls are running.
  for (int i = 0; i < kThreads * kCalls; ++i) reply(280, {{274, u32(0)}});
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kCalls; ++i) {
        CK_MECHANISM_INFO info{};
        // The mechanism type carries the thread and the call number: thread 2, call 5 asks for
        // 0x3005. With at most 250 calls, i stays below 0x1000 and cannot spill into the thread
        // part.
        if (C_GetMechanismInfo(0, static_cast<CK_ULONG>(0x1000 * (t + 1) + i), &info) != CKR_OK) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0);
  ASSERT_EQ(sent().size(), static_cast<std::size_t>(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  for (const Request &r : sent()) {
    ASSERT_TRUE(r.crc_ok);
    // The type is little-endian in the frame. Two bytes are enough, as the largest value sent is
    // 0x40F9 (thread 3, call 249).
    const std::uint32_t type = static_cast<std::uint32_t>(r.frame[266] | (r.frame[267] << 8));
    const int t = static_cast<int>(type / 0x1000) - 1;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // A thread waits for one call to return before making the next, so its own numbers must appear
    // in rising order, whatever the interleaving between threads. A lost, repeated or swapped
    // request breaks the count.
    EXPECT_EQ(static_cast<int>(type % 0x1000), next[static_cast<std::size_t>(t)]++);
  }
}

}  // namespace
}  // namespace hexra::p11_test
