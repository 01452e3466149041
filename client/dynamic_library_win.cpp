#include <windows.h>

#include <filesystem>

#include "client/dynamic_library.h"
#include "client/messages.h"

namespace hexra::client {

namespace {

// The system's own text for an error code, without its line break.
std::string system_message(DWORD code) {
  char *text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string out = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

bool DynamicLibrary::open(const std::string &path, bool) {
  try {
    // The libraries that one links (libhexra_tolk.dll links libhexra.dll) are
    // looked for beside it first.
    // (The altered search needs an absolute path.)
    const std::wstring wide = std::filesystem::absolute(path).wstring();
    handle_ = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle_ == nullptr) error_ = path + ": " + system_message(GetLastError());
  } catch (...) {
    handle_ = nullptr;
    error_ = msg::kLoaderSaidNothing;
  }
  return handle_ != nullptr;
}

void *DynamicLibrary::symbol(const char *name) const {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace hexra::client
