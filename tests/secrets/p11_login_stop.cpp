// A PKCS#11 application for the core-image test, using the module only
// through C_GetFunctionList. PINs come from standard input, one a line, read
// with read() into a buffer that is wiped after use (no stdio buffers).
//
//   p11_login_stop setup   SO PIN, user PIN: initialises the token, sets the
//                          user PIN, ends
//   p11_login_stop login   user PIN: C_Login, then stops itself (SIGSTOP) for
//                          the core image; continued, logs out and ends
//
// Exit codes: 0 done, 1 usage or input, 2 a call failed (named on stderr).
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

struct Pin {
  CK_UTF8CHAR text[128] = {};
  CK_ULONG length = 0;
  ~Pin() { explicit_bzero(text, sizeof text); }
};

bool read_line(Pin &pin) {
  for (;;) {
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1) return false;
    if (c == '\n') return pin.length > 0;
    if (pin.length == sizeof pin.text) return false;
    pin.text[pin.length++] = static_cast<CK_UTF8CHAR>(c);
  }
}

bool ok(CK_RV rv, const char *call) {
  if (rv != CKR_OK) std::fprintf(stderr, "%s: 0x%lx\n", call, static_cast<unsigned long>(rv));
  return rv == CKR_OK;
}

int setup(CK_FUNCTION_LIST_PTR p11) {
  Pin so, user;
  if (!read_line(so) || !read_line(user)) return 1;
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "secrets", 7);
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  const bool done =
      ok(p11->C_InitToken(0, so.text, so.length, label), "C_InitToken") &&
      ok(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
         "C_OpenSession") &&
      ok(p11->C_Login(s, CKU_SO, so.text, so.length), "C_Login") &&
      ok(p11->C_InitPIN(s, user.text, user.length), "C_InitPIN") &&
      ok(p11->C_Logout(s), "C_Logout") && ok(p11->C_CloseSession(s), "C_CloseSession");
  return done ? 0 : 2;
}

int login(CK_FUNCTION_LIST_PTR p11) {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  {
    Pin user;
    if (!read_line(user)) return 1;
    if (!ok(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession") ||
        !ok(p11->C_Login(s, CKU_USER, user.text, user.length), "C_Login")) {
      return 2;
    }
  }
  std::raise(SIGSTOP);
  return ok(p11->C_Logout(s), "C_Logout") && ok(p11->C_CloseSession(s), "C_CloseSession") ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || (std::strcmp(argv[1], "setup") != 0 && std::strcmp(argv[1], "login") != 0)) {
    std::fprintf(stderr, "usage: p11_login_stop setup|login < PINs\n");
    return 1;
  }
  CK_FUNCTION_LIST_PTR p11 = nullptr;
  if (!ok(C_GetFunctionList(&p11), "C_GetFunctionList") ||
      !ok(p11->C_Initialize(nullptr), "C_Initialize")) {
    return 2;
  }
  const int rc = std::strcmp(argv[1], "setup") == 0 ? setup(p11) : login(p11);
  p11->C_Finalize(nullptr);
  return rc;
}
