// An application that never sets its locale, and so prints numbers the C
// way, loads the PKCS#11 module and calls C_Initialize: it must print them
// the same way afterwards.
//
//   locale_probe MODULE
//
// Prints the number 0.5 and the name of the process's LC_NUMERIC locale,
// once before and once after C_Initialize, one line each ("0.5 C"); the
// result of C_Initialize goes to standard error. Exit 0, or 2 when the
// module cannot be loaded.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <clocale>
#include <cstdio>

namespace {

void print_number() {
  std::printf("%.1f %s\n", 0.5, std::setlocale(LC_NUMERIC, nullptr));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: locale_probe MODULE\n", stderr);
    return 2;
  }
  print_number();
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "locale_probe: %s\n", dlerror());
    return 2;
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST *list = nullptr;
  if (get_list == nullptr || get_list(&list) != CKR_OK) {
    std::fputs("locale_probe: no C_GetFunctionList\n", stderr);
    return 2;
  }
  const CK_RV rv = list->C_Initialize(nullptr);
  std::fprintf(stderr, "locale_probe: C_Initialize 0x%lx\n", rv);
  print_number();
  return 0;
}
