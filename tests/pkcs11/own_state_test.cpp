// Each application's own sessions and login against the scripted device: a
// handle the process did not open, a process that did not log in itself
// (whatever the device's login), the PIN check when the device is logged in
// already, and the argument checks that must come before any request.
#include <functional>
#include <string>

#include "p11_fixture.h"

namespace hexra::p11_test {
namespace {

using OwnStateTest = P11Test;
using hexra::p11::Login;

constexpr Shape kOpen{0x0B, 0, 272, 272};
constexpr Shape kClose{0x0B, 1, 268, 268};
constexpr Shape kSessionInfo{0x0B, 3, 268, 284};
constexpr Shape kLogin{0x0B, 6, 404, 268};
constexpr Shape kLogout{0x0B, 7, 268, 268};
constexpr Shape kSetPin{0x0A, 9, 532, 268};
constexpr Shape kCreate{0x0D, 0, 1776, 272};
constexpr Shape kDestroy{0x0D, 2, 272, 268};
constexpr Shape kGetAttr{0x0D, 4, 1780, 1776};
constexpr Shape kFindInit{0x0D, 6, 1776, 268};
constexpr Shape kSignInit{0x0E, 0, 1784, 268};
constexpr Shape kVerifyInit{0x0F, 0, 1784, 268};

constexpr CK_SESSION_HANDLE kForeign = 0x99;  // never opened by this process

Bytes record(std::uint32_t type, const Bytes &value) {
  return cat({u32(type), u32(static_cast<std::uint32_t>(value.size())), value});
}

// The device's answer to the question for an object's CKA_PRIVATE.
void private_reply(bool is_private) {
  P11Test::reply(1776, {{262, u32(1)},
                        {266, u32(1)},
                        {270, record(CKA_PRIVATE, {static_cast<std::uint8_t>(is_private)})},
                        {1770, u32(0)}});
}

void expect_private_question(std::size_t i, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  P11Test::expect_request(i, kGetAttr,
                          {{262, u32(static_cast<std::uint32_t>(session))},
                           {266, u32(static_cast<std::uint32_t>(object))},
                           {270, u32(1)},
                           {274, u32(8)},
                           {278, u32(CKA_PRIVATE)},
                           {282, u32(1)}});
}

// The calls the module offers in its function list only.
CK_FUNCTION_LIST *list() {
  CK_FUNCTION_LIST *f = nullptr;
  C_GetFunctionList(&f);
  return f;
}

struct Call {
  const char *name;
  std::function<CK_RV()> call;
};

// Every call that names a session, with `h`; arguments otherwise valid.
std::vector<Call> session_calls(CK_SESSION_HANDLE h) {
  static CK_BYTE buf[64];
  static CK_ULONG n = sizeof buf;
  static CK_UTF8CHAR pin[] = "123456";
  static CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  static CK_OBJECT_HANDLE obj = 0;
  static CK_ULONG count = 0;
  static CK_SESSION_INFO info{};
  static CK_BBOOL yes = CK_TRUE;
  static CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &yes, 1}};
  return {
      {"C_InitPIN", [=] { return C_InitPIN(h, pin, 6); }},
      {"C_SetPIN", [=] { return C_SetPIN(h, pin, 6, pin, 6); }},
      {"C_CloseSession", [=] { return C_CloseSession(h); }},
      {"C_GetSessionInfo", [=] { return C_GetSessionInfo(h, &info); }},
      {"C_Login", [=] { return C_Login(h, CKU_USER, pin, 6); }},
      {"C_Logout", [=] { return C_Logout(h); }},
      {"C_CreateObject", [=] { return C_CreateObject(h, tmpl, 1, &obj); }},
      {"C_DestroyObject", [=] { return C_DestroyObject(h, 2); }},
      {"C_GetObjectSize", [=] { return C_GetObjectSize(h, 2, &n); }},
      {"C_GetAttributeValue", [=] { return C_GetAttributeValue(h, 2, tmpl, 1); }},
      {"C_SetAttributeValue", [=] { return C_SetAttributeValue(h, 2, tmpl, 1); }},
      {"C_FindObjectsInit", [=] { return C_FindObjectsInit(h, tmpl, 1); }},
      {"C_FindObjects", [=] { return C_FindObjects(h, &obj, 1, &count); }},
      {"C_FindObjectsFinal", [=] { return C_FindObjectsFinal(h); }},
      {"C_EncryptInit", [=] { return C_EncryptInit(h, &mech, 2); }},
      {"C_Encrypt", [=] { return n = sizeof buf, C_Encrypt(h, buf, 4, buf, &n); }},
      {"C_EncryptUpdate", [=] { return n = sizeof buf, C_EncryptUpdate(h, buf, 4, buf, &n); }},
      {"C_EncryptFinal", [=] { return n = sizeof buf, C_EncryptFinal(h, buf, &n); }},
      {"C_DecryptInit", [=] { return C_DecryptInit(h, &mech, 2); }},
      {"C_Decrypt", [=] { return n = sizeof buf, C_Decrypt(h, buf, 4, buf, &n); }},
      {"C_DecryptUpdate", [=] { return n = sizeof buf, C_DecryptUpdate(h, buf, 4, buf, &n); }},
      {"C_DecryptFinal", [=] { return n = sizeof buf, C_DecryptFinal(h, buf, &n); }},
      {"C_DigestInit", [=] { return C_DigestInit(h, &mech); }},
      {"C_Digest", [=] { return n = sizeof buf, C_Digest(h, buf, 4, buf, &n); }},
      {"C_DigestUpdate", [=] { return C_DigestUpdate(h, buf, 4); }},
      {"C_DigestFinal", [=] { return n = sizeof buf, C_DigestFinal(h, buf, &n); }},
      {"C_SignInit", [=] { return C_SignInit(h, &mech, 2); }},
      {"C_Sign", [=] { return n = sizeof buf, C_Sign(h, buf, 4, buf, &n); }},
      {"C_SignUpdate", [=] { return C_SignUpdate(h, buf, 4); }},
      {"C_SignFinal", [=] { return n = sizeof buf, C_SignFinal(h, buf, &n); }},
      {"C_VerifyInit", [=] { return C_VerifyInit(h, &mech, 2); }},
      {"C_Verify", [=] { return C_Verify(h, buf, 4, buf, 4); }},
      {"C_VerifyUpdate", [=] { return C_VerifyUpdate(h, buf, 4); }},
      {"C_VerifyFinal", [=] { return C_VerifyFinal(h, buf, 4); }},
      {"C_GenerateKey", [=] { return C_GenerateKey(h, &mech, tmpl, 1, &obj); }},
      {"C_GenerateKeyPair",
       [=] {
         CK_OBJECT_HANDLE other = 0;
         return C_GenerateKeyPair(h, &mech, tmpl, 1, tmpl, 1, &obj, &other);
       }},
      {"C_WrapKey", [=] { return n = sizeof buf, C_WrapKey(h, &mech, 2, 3, buf, &n); }},
      {"C_UnwrapKey", [=] { return C_UnwrapKey(h, &mech, 2, buf, 4, tmpl, 1, &obj); }},
      {"C_DeriveKey", [=] { return C_DeriveKey(h, &mech, 2, tmpl, 1, &obj); }},
      {"C_GenerateRandom", [=] { return C_GenerateRandom(h, buf, 4); }},
      {"C_SeedRandom", [=] { return list()->C_SeedRandom(h, buf, 4); }},
      {"C_GetFunctionStatus", [=] { return list()->C_GetFunctionStatus(h); }},
      {"C_CancelFunction", [=] { return list()->C_CancelFunction(h); }},
  };
}

// A handle this process did not open is invalid for every call, whatever
// the device would say, and nothing is sent: handles are small numbers,
// easy to guess.
TEST_F(OwnStateTest, AnotherProcessesSessionHandleIsInvalidWithoutARequest) {
  initialise();
  for (CK_SESSION_HANDLE h : {kForeign, CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{0x1'0000'0003u}}) {
    for (const Call &c : session_calls(h)) {
      EXPECT_EQ(c.call(), CKR_SESSION_HANDLE_INVALID) << c.name << " with handle " << h;
    }
  }
  EXPECT_TRUE(sent().empty());
}

// Arguments PKCS#11 requires, checked before anything is sent (a request
// would make the device create an object no one can name, or answer first
// with an error of its own), and the legacy calls' answers.
TEST_F(OwnStateTest, ArgumentsCheckedBeforeAnyRequest) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &yes, 1}};
  CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a = 0, b = 0;
  CK_BYTE seed[4] = {1, 2, 3, 4};
  CK_BYTE wrapped[16] = {};
  struct Case {
    const char *what;
    std::function<CK_RV()> call;
    CK_RV before_init;  // before C_Initialize
    CK_RV rv;
  };
  const std::vector<Case> cases = {
      {"C_CreateObject, no handle pointer", [&] { return C_CreateObject(1, tmpl, 1, nullptr); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_GenerateKey, no handle pointer",
       [&] { return C_GenerateKey(1, &mech, tmpl, 1, nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED,
       CKR_ARGUMENTS_BAD},
      {"C_GenerateKey, null template of 3", [&] { return C_GenerateKey(1, &mech, nullptr, 3, &a); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_GenerateKeyPair, null public template",
       [&] { return C_GenerateKeyPair(1, &mech, nullptr, 2, tmpl, 1, &a, &b); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_GenerateKeyPair, null private template",
       [&] { return C_GenerateKeyPair(1, &mech, tmpl, 1, nullptr, 2, &a, &b); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_GenerateKeyPair, no public handle pointer",
       [&] { return C_GenerateKeyPair(1, &mech, tmpl, 1, tmpl, 1, nullptr, &b); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_GenerateKeyPair, no private handle pointer",
       [&] { return C_GenerateKeyPair(1, &mech, tmpl, 1, tmpl, 1, &a, nullptr); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_UnwrapKey, null template of 2",
       [&] { return C_UnwrapKey(1, &mech, 2, wrapped, 16, nullptr, 2, &a); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_UnwrapKey, no handle pointer",
       [&] { return C_UnwrapKey(1, &mech, 2, wrapped, 16, tmpl, 1, nullptr); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_DeriveKey, null template of 2", [&] { return C_DeriveKey(1, &mech, 2, nullptr, 2, &a); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_DeriveKey, no handle pointer", [&] { return C_DeriveKey(1, &mech, 2, tmpl, 1, nullptr); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
      {"C_GetFunctionStatus", [&] { return list()->C_GetFunctionStatus(1); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_NOT_PARALLEL},
      {"C_CancelFunction", [&] { return list()->C_CancelFunction(1); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_NOT_PARALLEL},
      {"C_SeedRandom", [&] { return list()->C_SeedRandom(1, seed, 4); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_RANDOM_SEED_NOT_SUPPORTED},
      {"C_SeedRandom, empty", [&] { return list()->C_SeedRandom(1, nullptr, 0); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_RANDOM_SEED_NOT_SUPPORTED},
      {"C_SeedRandom, null seed of 4", [&] { return list()->C_SeedRandom(1, nullptr, 4); },
       CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.before_init) << c.what;
  initialise();
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.rv) << c.what;
  // The same without this process's login: still nothing is sent.
  hexra::p11::end_login();
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.rv) << c.what << ", not logged in";
  EXPECT_TRUE(sent().empty());
}

// The device answers CKR_USER_ALREADY_LOGGED_IN when another application
// logged it in, without looking at the PIN: the PIN is checked with C_SetPIN
// (old and new the same) before this process counts as logged in.
TEST_F(OwnStateTest, LoginWhileTheDeviceIsLoggedInChecksThePin) {
  initialise();
  hexra::p11::end_login();
  std::string wrong = "000000", right = "123456";
  auto pin = [](std::string &s) { return reinterpret_cast<CK_UTF8CHAR *>(s.data()); };

  // A read-write session does the check itself.
  reply(268, {{262, u32(CKR_USER_ALREADY_LOGGED_IN)}});
  reply(268, {{262, u32(CKR_PIN_INCORRECT)}});
  EXPECT_EQ(C_Login(3, CKU_USER, pin(wrong), 6), CKR_PIN_INCORRECT);
  expect_request(0, kLogin,
                 {{262, u32(3)}, {266, u32(CKU_USER)}, {270, text(wrong)}, {398, u32(6)}});
  expect_request(
      1, kSetPin,
      {{262, u32(3)}, {266, text(wrong)}, {394, u32(6)}, {398, text(wrong)}, {526, u32(6)}});
  EXPECT_EQ(hexra::p11::own_login(), Login::none);
  for (std::size_t i = 270; i < 532; ++i) ASSERT_EQ(dev().buffer()[i], 0) << "PIN byte " << i;

  // A read-only session: the check runs in a session opened for it.
  dev().reset();
  CK_SESSION_HANDLE ro = 0;
  reply(272, {{262, u32(0x77)}, {266, u32(0)}});
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  reply(268, {{262, u32(CKR_USER_ALREADY_LOGGED_IN)}});
  reply(272, {{262, u32(0x78)}, {266, u32(0)}});
  reply(268, {{262, u32(CKR_OK)}});
  reply(268, {{262, u32(CKR_OK)}});
  EXPECT_EQ(C_Login(0x77, CKU_USER, pin(right), 6), CKR_OK);
  ASSERT_EQ(sent().size(), 5u);
  expect_request(2, kOpen, {{262, u64(CKF_SERIAL_SESSION | CKF_RW_SESSION)}});
  expect_request(
      3, kSetPin,
      {{262, u32(0x78)}, {266, text(right)}, {394, u32(6)}, {398, text(right)}, {526, u32(6)}});
  expect_request(4, kClose, {{262, u32(0x78)}});
  EXPECT_EQ(hexra::p11::own_login(), Login::user);
  EXPECT_FALSE(hexra::p11::owns(0x78)) << "the check's session is not the application's";

  // Logged in: the same user type again, or the other one, without a request.
  dev().reset();
  EXPECT_EQ(C_Login(0x77, CKU_USER, pin(wrong), 6), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(C_Login(0x77, CKU_SO, pin(wrong), 6), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_TRUE(sent().empty());
}

// C_Logout and closing sessions end this process's login only; neither sends
// the device's logout or close-all, which would end every application's.
TEST_F(OwnStateTest, LogoutAndClosingAreThisProcesssOwn) {
  initialise();
  hexra::p11::forget_all_sessions();
  std::string right = "123456";
  auto *pin = reinterpret_cast<CK_UTF8CHAR *>(right.data());
  CK_SESSION_HANDLE a = 0, b = 0;
  reply(272, {{262, u32(0x21)}, {266, u32(0)}});
  reply(272, {{262, u32(0x22)}, {266, u32(0)}});
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &b), CKR_OK);

  EXPECT_EQ(C_Logout(a), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_InitPIN(b, pin, 6), CKR_USER_NOT_LOGGED_IN) << "the SO's own login is needed";
  reply(268, {{262, u32(CKR_OK)}});
  ASSERT_EQ(C_Login(a, CKU_USER, pin, 6), CKR_OK);
  EXPECT_EQ(C_InitPIN(b, pin, 6), CKR_USER_NOT_LOGGED_IN) << "a user login is not the SO's";
  EXPECT_EQ(C_Logout(b), CKR_OK);
  EXPECT_EQ(hexra::p11::own_login(), Login::none);
  EXPECT_EQ(sent().size(), 3u) << "the user's logout went nowhere";
  // The SO's ends on the device too.
  reply(268, {{262, u32(CKR_OK)}});
  ASSERT_EQ(C_Login(b, CKU_SO, pin, 6), CKR_OK);
  reply(268, {{262, u32(CKR_OK)}});
  EXPECT_EQ(C_Logout(a), CKR_OK);
  ASSERT_EQ(sent().size(), 5u);
  expect_request(4, kLogout, {{262, u32(0x21)}});
  EXPECT_EQ(hexra::p11::own_login(), Login::none);

  // Closing the last session ends the login.
  reply(268, {{262, u32(CKR_OK)}});
  ASSERT_EQ(C_Login(a, CKU_USER, pin, 6), CKR_OK);
  reply(268, {{262, u32(CKR_OK)}});
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  EXPECT_EQ(hexra::p11::own_login(), Login::user);
  reply(268, {{262, u32(CKR_OK)}});
  ASSERT_EQ(C_CloseSession(b), CKR_OK);
  EXPECT_EQ(hexra::p11::own_login(), Login::none);

  // C_CloseAllSessions: one close request per session of this process, for
  // the current slot only.
  dev().reset();
  reply(272, {{262, u32(0x31)}, {266, u32(0)}});
  reply(272, {{262, u32(0x32)}, {266, u32(0)}});
  reply(268, {{262, u32(CKR_OK)}});
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &b), CKR_OK);
  ASSERT_EQ(C_Login(a, CKU_USER, pin, 6), CKR_OK);
  EXPECT_EQ(C_CloseAllSessions(5), CKR_SLOT_ID_INVALID);
  reply(268, {{262, u32(CKR_OK)}});
  reply(268, {{262, u32(CKR_SESSION_HANDLE_INVALID)}});
  EXPECT_EQ(C_CloseAllSessions(0), CKR_OK);
  ASSERT_EQ(sent().size(), 5u);
  expect_request(3, kClose, {{262, u32(0x31)}});
  expect_request(4, kClose, {{262, u32(0x32)}});
  EXPECT_EQ(hexra::p11::own_login(), Login::none);
  EXPECT_FALSE(hexra::p11::owns(0x31));
  EXPECT_FALSE(hexra::p11::owns(0x32));
}

// A handle the device issues again while this process still holds it: the
// device lost that session (a restart), and with it the login.
TEST_F(OwnStateTest, AHandleIssuedAgainMeansTheDeviceForgotTheSessions) {
  initialise();
  CK_SESSION_HANDLE h = 0;
  reply(272, {{262, u32(5)}, {266, u32(0)}});
  ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ(hexra::p11::own_login(), Login::none);
  EXPECT_TRUE(hexra::p11::owns(5));
  EXPECT_FALSE(hexra::p11::owns(6));
}

TEST_F(OwnStateTest, SessionStatesArePublicWithoutThisProcesssLogin) {
  initialise();
  const std::vector<std::pair<CK_STATE, CK_STATE>> without_login = {
      {CKS_RO_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION},
      {CKS_RO_USER_FUNCTIONS, CKS_RO_PUBLIC_SESSION},
      {CKS_RW_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {CKS_RW_USER_FUNCTIONS, CKS_RW_PUBLIC_SESSION},
      {CKS_RW_SO_FUNCTIONS, CKS_RW_PUBLIC_SESSION},
  };
  for (bool logged_in : {true, false}) {
    if (!logged_in) hexra::p11::end_login();
    for (const auto &[device, seen] : without_login) {
      reply(284, {{262, u32(0)}, {266, u32(static_cast<std::uint32_t>(device))}, {278, u32(0)}});
      CK_SESSION_INFO si{};
      ASSERT_EQ(C_GetSessionInfo(2, &si), CKR_OK);
      EXPECT_EQ(si.state, logged_in ? device : seen) << device << (logged_in ? "" : ", no login");
    }
  }
  expect_request(0, kSessionInfo, {{262, u32(2)}});
}

// Without its own login the process asks the device for public objects
// only; a search for private objects, or one begun logged in and still
// running after the logout, yields nothing.
TEST_F(OwnStateTest, SearchesWithoutLoginFindPublicObjectsOnly) {
  initialise();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE by_class[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_ATTRIBUTE private_ones[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_PRIVATE, &yes, 1}};
  CK_ATTRIBUTE public_ones[] = {{CKA_PRIVATE, &no, 1}};
  const Bytes class_record = record(CKA_CLASS, u64(CKO_PRIVATE_KEY));
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;

  // Logged in: the template as given.
  reply(268, {{262, u32(0)}});
  ASSERT_EQ(C_FindObjectsInit(1, by_class, 1), CKR_OK);
  expect_request(0, kFindInit, {{262, u32(1)}, {266, u32(1)}, {270, u32(16)}, {274, class_record}});
  // ... and after the logout its search yields nothing, without a request.
  hexra::p11::end_login();
  EXPECT_EQ(C_FindObjects(1, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sent().size(), 1u);

  // Not logged in: CKA_PRIVATE false added.
  reply(268, {{262, u32(0)}});
  ASSERT_EQ(C_FindObjectsInit(2, by_class, 1), CKR_OK);
  expect_request(1, kFindInit,
                 {{262, u32(2)},
                  {266, u32(2)},
                  {270, u32(25)},
                  {274, cat({class_record, record(CKA_PRIVATE, {0})})}});
  reply(328, {{262, u32(1)}, {266, u32(0x44)}, {322, u32(0)}});
  ASSERT_EQ(C_FindObjects(2, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // A template naming CKA_PRIVATE false goes as it is.
  reply(268, {{262, u32(0)}});
  ASSERT_EQ(C_FindObjectsInit(3, public_ones, 1), CKR_OK);
  expect_request(3, kFindInit,
                 {{262, u32(3)}, {266, u32(1)}, {270, u32(9)}, {274, record(CKA_PRIVATE, {0})}});
  // Private objects asked for: the search is begun on the device, and yields
  // nothing.
  reply(268, {{262, u32(0)}});
  ASSERT_EQ(C_FindObjectsInit(4, private_ones, 2), CKR_OK);
  n = 9;
  EXPECT_EQ(C_FindObjects(4, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sent().size(), 5u);
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_FindObjectsFinal(4), CKR_OK);
  EXPECT_EQ(sent().size(), 6u);
}

// Without its own login a process may not use, read, change or destroy a
// private object: the device is asked for the object's CKA_PRIVATE first and
// never performs the call. An object it does not know gives the call's own
// invalid-handle status.
TEST_F(OwnStateTest, PrivateObjectsNeedThisProcesssLogin) {
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  CK_BYTE buf[64] = {};
  CK_ULONG n = sizeof buf;
  CK_ATTRIBUTE label[] = {{CKA_LABEL, buf, 4}};
  CK_OBJECT_HANDLE made = 0;
  struct Case {
    const char *name;
    std::function<CK_RV()> call;
    CK_OBJECT_HANDLE asked;  // the object whose CKA_PRIVATE is asked
    CK_RV unknown;           // when the device does not know it
  };
  const std::vector<Case> cases = {
      {"C_SignInit", [&] { return C_SignInit(1, &mech, 0x40); }, 0x40, CKR_KEY_HANDLE_INVALID},
      {"C_VerifyInit", [&] { return C_VerifyInit(1, &mech, 0x40); }, 0x40, CKR_KEY_HANDLE_INVALID},
      {"C_EncryptInit", [&] { return C_EncryptInit(1, &mech, 0x40); }, 0x40,
       CKR_KEY_HANDLE_INVALID},
      {"C_DecryptInit", [&] { return C_DecryptInit(1, &mech, 0x40); }, 0x40,
       CKR_KEY_HANDLE_INVALID},
      {"C_GetAttributeValue", [&] { return C_GetAttributeValue(1, 0x40, label, 1); }, 0x40,
       CKR_OBJECT_HANDLE_INVALID},
      {"C_SetAttributeValue", [&] { return C_SetAttributeValue(1, 0x40, label, 1); }, 0x40,
       CKR_OBJECT_HANDLE_INVALID},
      {"C_GetObjectSize", [&] { return C_GetObjectSize(1, 0x40, &n); }, 0x40,
       CKR_OBJECT_HANDLE_INVALID},
      {"C_DestroyObject", [&] { return C_DestroyObject(1, 0x40); }, 0x40,
       CKR_OBJECT_HANDLE_INVALID},
      {"C_WrapKey (wrapping key)",
       [&] { return n = sizeof buf, C_WrapKey(1, &mech, 0x40, 0x41, buf, &n); }, 0x40,
       CKR_WRAPPING_KEY_HANDLE_INVALID},
      {"C_UnwrapKey", [&] { return C_UnwrapKey(1, &mech, 0x40, buf, 16, label, 1, &made); }, 0x40,
       CKR_UNWRAPPING_KEY_HANDLE_INVALID},
      {"C_DeriveKey", [&] { return C_DeriveKey(1, &mech, 0x40, label, 1, &made); }, 0x40,
       CKR_KEY_HANDLE_INVALID},
  };
  initialise();
  hexra::p11::end_login();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    private_reply(true);
    EXPECT_EQ(c.call(), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(sent().size(), 1u) << "only the question";
    expect_private_question(0, 1, c.asked);

    dev().reset();
    reply(1776, {{1770, u32(CKR_OBJECT_HANDLE_INVALID)}});
    EXPECT_EQ(c.call(), c.unknown);
    EXPECT_EQ(sent().size(), 1u);
  }

  // A public key is used as asked: the question, then the call.
  dev().reset();
  private_reply(false);
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_VerifyInit(1, &mech, 0x40), CKR_OK);
  ASSERT_EQ(sent().size(), 2u);
  expect_request(1, kVerifyInit, {{262, u32(1)}, {266, u32(CKM_ECDSA)}, {274, u32(0x40)}});
  // The wrapped key of a wrap is asked about too.
  dev().reset();
  private_reply(false);
  private_reply(true);
  n = sizeof buf;
  EXPECT_EQ(C_WrapKey(1, &mech, 0x40, 0x41, buf, &n), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(sent().size(), 2u);
  expect_private_question(1, 1, 0x41);

  // Logged in, no question is asked.
  hexra::p11::set_login(Login::user);
  dev().reset();
  reply(268, {{262, u32(0)}});
  EXPECT_EQ(C_SignInit(1, &mech, 0x40), CKR_OK);
  expect_request(0, kSignInit, {{262, u32(1)}, {266, u32(CKM_ECDSA)}, {274, u32(0x40)}});
  EXPECT_EQ(sent().size(), 1u);
}

// Without its own login a process creates no private object: a template
// asking for one is refused without a request, and an object the token
// made private by default is destroyed again.
TEST_F(OwnStateTest, NoPrivateObjectCreatedWithoutThisProcesssLogin) {
  initialise();
  hexra::p11::end_login();
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE private_data[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_PRIVATE, &yes, 1}};
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}};
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(C_CreateObject(1, private_data, 2, &a), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_GenerateKeyPair(1, &gen, data, 1, private_data, 2, &a, &b), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_SetAttributeValue(1, 0x40, private_data + 1, 1), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(sent().empty());

  reply(272, {{262, u32(0x50)}, {266, u32(0)}});
  private_reply(true);
  reply(268, {{262, u32(0)}});
  a = 0;
  EXPECT_EQ(C_CreateObject(1, data, 1, &a), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(a, 0u);
  ASSERT_EQ(sent().size(), 3u);
  expect_request(
      0, kCreate,
      {{262, u32(1)}, {266, u32(1)}, {270, u32(16)}, {274, record(CKA_CLASS, u64(CKO_DATA))}});
  expect_private_question(1, 1, 0x50);
  expect_request(2, kDestroy, {{262, u32(1)}, {266, u32(0x50)}});

  // A public one is kept.
  dev().reset();
  reply(272, {{262, u32(0x51)}, {266, u32(0)}});
  private_reply(false);
  EXPECT_EQ(C_CreateObject(1, data, 1, &a), CKR_OK);
  EXPECT_EQ(a, 0x51u);
  EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
}  // namespace hexra::p11_test
