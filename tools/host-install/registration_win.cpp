/*
 * Stores a manifest's path as the default value of a browser's registry key and deletes that key
 * again, under HKEY_LOCAL_MACHINE for a system-wide request and HKEY_CURRENT_USER otherwise. Both
 * directions take the key from registry_key, so they address the same place. A failure comes back
 * as false with a text from system_message. The other functions supply Windows values: base
 * directories from the environment, printable paths and the host's file name.
 */
#include <windows.h>

#include <cstdlib>

#include "registration.h"

namespace hexra::install {

namespace {

std::wstring wide(const std::string &text) {
  return std::filesystem::path(text).wstring();  // the key names are ASCII
}

std::string system_message(LSTATUS code) {
  char text[256] = {};
  // If this fails, for instance on a code the system has no text for, the zeroed buffer stays
  // empty and the result falls back to "error " and the number. System texts end in a line break,
  // which the loop below strips.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(code) : out;
}

std::filesystem::path env_path(const wchar_t *name) {
  const wchar_t *value = _wgetenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

bool register_manifest(Browser browser, const std::filesystem::path &manifest, bool system,
                       std::string &error) {
  HKEY key = nullptr;
  LSTATUS r = RegCreateKeyExW(system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                              wide(registry_key(browser)).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr);
  if (r == ERROR_SUCCESS) {
    const std::wstring value = manifest.wstring();
    // The null name selects the key's default value. The size is in bytes and includes the
    // terminator: a 10-character path takes (10 + 1) * 2 = 22 bytes.
    r = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (r != ERROR_SUCCESS) error = system_message(r);
  return r == ERROR_SUCCESS;
}

bool unregister_manifest(Browser browser, bool system, std::string &error) {
  const LSTATUS r = RegDeleteKeyW(system ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                  wide(registry_key(browser)).c_str());
  // A key that is already gone counts as removed, so unregistering twice succeeds.
  if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) return true;
  error = system_message(r);
  return false;
}

Environment platform_environment() {
  Environment env;
  env.windows = true;
  env.home = env_path(L"USERPROFILE");
  env.local_app_data = env_path(L"LOCALAPPDATA");
  env.program_data = env_path(L"ProgramData");
  return env;
}

void make_readable(const std::filesystem::path &) {}

std::string display(const std::filesystem::path &path) {
  // u8string gives char8_t elements in C++20, hence the copy, byte by byte, into a plain string
  // that holds UTF-8.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

const char *host_file_name() { return "tolk_ostrel_host.exe"; }

}  // namespace hexra::install
