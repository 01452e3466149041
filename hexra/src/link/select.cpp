// Device selection: picks the USB serial of the HSM to talk to, by the
// environment, a single attached device, the preference file or a choice at
// the terminal, and explains each decision on standard error.
#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>

#include "environment_locale.h"
#include "file_reader.h"
#include "hexra/link.h"
#include "preference_file.h"
#include "system.h"

namespace {

// Destination sizes are in bytes: size / sizeof(wchar_t) wide characters
// (4 bytes each on Linux and macOS, 2 on Windows).

constexpr uint32_t kFailed = HEXRA_DETECT_FAILED;
constexpr size_t kWideMax = 63;    // longest serial taken from text
constexpr size_t kAnswerMax = 31;  // characters kept of one answer at the prompt
constexpr const char kPreferenceFile[] = "usb_serial.conf";

// The joined enumeration of every id pair, freed on every way out.
class DeviceList {
 public:
  DeviceList() {
    hid_device_info **tail = &head_;
    for (uint32_t i = 0; i < hexra_usb_id_count; ++i) {
      *tail = hid_enumerate(hexra_usb_ids[i][0], hexra_usb_ids[i][1]);
      while (*tail != nullptr) {
        tail = &(*tail)->next;
        ++count_;
      }
    }
  }
  ~DeviceList() {
    if (head_ != nullptr) hid_free_enumeration(head_);
  }
  DeviceList(const DeviceList &) = delete;
  DeviceList &operator=(const DeviceList &) = delete;

  unsigned count() const { return count_; }

  // Serial of the device at a zero-based position; nullptr when it has none.
  const wchar_t *serial(unsigned index) const {
    const hid_device_info *device = head_;
    for (unsigned i = 0; i < index && device != nullptr; ++i) device = device->next;
    if (device == nullptr || device->serial_number == nullptr) return nullptr;
    return device->serial_number[0] != L'\0' ? device->serial_number : nullptr;
  }

  bool contains(const wchar_t *wanted) const {
    for (unsigned i = 0; i < count_; ++i) {
      const wchar_t *s = serial(i);
      if (s != nullptr && std::wcscmp(s, wanted) == 0) return true;
    }
    return false;
  }

 private:
  hid_device_info *head_ = nullptr;
  unsigned count_ = 0;
};

// Converts locale text to at most 63 wide characters; false when it does not
// convert or is longer.
bool to_wide(const char *text, wchar_t (&out)[kWideMax + 1]) {
  const size_t n = std::mbstowcs(out, text, kWideMax + 1);
  if (n == static_cast<size_t>(-1) || n > kWideMax) return false;
  out[n] = L'\0';
  return true;
}

// Copies the serial when it fits with its terminator.
bool copy_if_fits(const wchar_t *serial, wchar_t *destination, uint32_t size) {
  const size_t capacity = size / sizeof(wchar_t);
  const size_t length = std::wcslen(serial);
  if (length + 1 > capacity) return false;
  std::wmemcpy(destination, serial, length + 1);
  return true;
}

// Reads the preference entries; an empty list when no file opens.
hexra::PreferenceList read_preferences() {
  hexra::PreferenceParser parser;
  std::optional<hexra::link::FileReader> file(std::in_place, kPreferenceFile);
  if (!file->ok()) {
    const char *alternative = std::getenv("USB_SERIAL_CONF");
    if (alternative == nullptr) return parser.list();
    file.emplace(alternative);
    if (!file->ok()) return parser.list();
  }
  unsigned char chunk[4096];
  for (;;) {
    const size_t n = file->read(chunk, sizeof chunk);
    if (n == 0 || !parser.feed({chunk, n})) break;
  }
  parser.finish();
  return parser.list();
}

enum class Outcome { kChosen, kRefused, kUndecided };

// Step by HEXRA_SERIAL; kUndecided when it is unset or empty.
Outcome by_environment(const DeviceList &devices, wchar_t *destination, uint32_t size) {
  const char *named = std::getenv("HEXRA_SERIAL");
  if (named == nullptr || named[0] == '\0') return Outcome::kUndecided;
  wchar_t wanted[kWideMax + 1];
  if (!to_wide(named, wanted)) {
    std::fprintf(stderr, "HEXRA_SERIAL is not a usable serial: %s\n", named);
    return Outcome::kRefused;
  }
  if (!devices.contains(wanted)) {
    std::fprintf(stderr,
                 "HEXRA_SERIAL names %s, which is not among the %u connected device(s). "
                 "Refusing to bind a different one.\n",
                 named, devices.count());
    return Outcome::kRefused;
  }
  if (!copy_if_fits(wanted, destination, size)) {
    std::fputs("Auto-detect: destination buffer too small for HEXRA_SERIAL.\n", stderr);
    return Outcome::kRefused;
  }
  std::fprintf(stderr, "Bound HEXRA_SERIAL: %ls\n", destination);
  return Outcome::kChosen;
}

Outcome by_single_device(const DeviceList &devices, wchar_t *destination, uint32_t size) {
  const wchar_t *serial = devices.serial(0);
  if (serial == nullptr) {
    std::fputs("Auto-detect: the connected device reports no serial.\n", stderr);
    return Outcome::kRefused;
  }
  if (!copy_if_fits(serial, destination, size)) {
    std::fputs("Auto-detect: destination buffer too small for serial.\n", stderr);
    return Outcome::kRefused;
  }
  std::fprintf(stderr, "Auto-detected USB serial: %ls\n", destination);
  return Outcome::kChosen;
}

// The first entry of the file that names a connected device wins.
Outcome by_preference_file(const DeviceList &devices, wchar_t *destination, uint32_t size) {
  const hexra::PreferenceList entries = read_preferences();
  if (entries.empty()) return Outcome::kUndecided;
  for (const hexra::PreferenceEntry &entry : entries.entries()) {
    char text[hexra::kPreferenceLineLimit + 1];
    const std::string_view view = entry.view();
    std::memcpy(text, view.data(), view.size());
    text[view.size()] = '\0';
    wchar_t wanted[kWideMax + 1];
    if (!to_wide(text, wanted) || !devices.contains(wanted)) continue;
    if (!copy_if_fits(wanted, destination, size)) {
      std::fputs("Auto-detect: destination buffer too small for matched serial.\n", stderr);
      return Outcome::kRefused;
    }
    std::fprintf(stderr, "Matched usb_serial.conf preferred serial: %ls\n", destination);
    return Outcome::kChosen;
  }
  std::fprintf(stderr, "No usb_serial.conf entry matches a connected device. Tried %u:",
               static_cast<unsigned>(entries.size()));
  for (const hexra::PreferenceEntry &entry : entries.entries()) {
    const std::string_view view = entry.view();
    std::fprintf(stderr, " %.*s", static_cast<int>(view.size()), view.data());
  }
  std::fputc('\n', stderr);
  return Outcome::kUndecided;
}

// Reads one line from standard input, keeping its first 31 characters and
// dropping the rest. False at end of input before any character.
bool read_answer(char (&line)[kAnswerMax + 1]) {
  size_t kept = 0;
  int c = std::getchar();
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (kept < kAnswerMax) line[kept++] = static_cast<char>(c);
    c = std::getchar();
  }
  line[kept] = '\0';
  return true;
}

// Decimal number at the start of the line after blanks; 0 without digits.
unsigned long parse_choice(const char *line) {
  while (*line == ' ' || *line == '\t' || *line == '\r' || *line == '\v' || *line == '\f') ++line;
  if (*line == '+') ++line;
  unsigned long value = 0;
  for (; *line >= '0' && *line <= '9'; ++line) {
    if (value <= 0xFFFFFFFFul) value = value * 10 + static_cast<unsigned long>(*line - '0');
  }
  return value;
}

// Asks at the terminal until a device with a serial is picked.
const wchar_t *by_prompt(const DeviceList &devices) {
  char line[kAnswerMax + 1];
  for (;;) {
    std::fprintf(stderr, "Select [1-%u] (q to abort): ", devices.count());
    std::fflush(stderr);
    if (!read_answer(line)) return nullptr;
    if (line[0] == 'q' || line[0] == 'Q') return nullptr;
    const unsigned long choice = parse_choice(line);
    if (choice < 1 || choice > devices.count()) {
      std::fputs("Invalid input.\n", stderr);
      continue;
    }
    const wchar_t *serial = devices.serial(static_cast<unsigned>(choice - 1));
    if (serial != nullptr) return serial;
    std::fputs("That device reports no serial; pick another.\n", stderr);
  }
}

Outcome by_choice(const DeviceList &devices, wchar_t *destination, uint32_t size) {
  std::fprintf(stderr, "%u Hexra HSMs detected:\n", devices.count());
  for (unsigned i = 0; i < devices.count(); ++i) {
    const wchar_t *serial = devices.serial(i);
    std::fprintf(stderr, "  [%u] %ls\n", i + 1, serial != nullptr ? serial : L"(no serial)");
  }
  if (!hexra::link::stdin_is_terminal()) {
    std::fputs(
        "Add one of the serials above to usb_serial.conf as a non-comment line; "
        "the first connected entry is used.\n",
        stderr);
    return Outcome::kRefused;
  }
  const wchar_t *serial = by_prompt(devices);
  if (serial == nullptr) return Outcome::kRefused;
  if (!copy_if_fits(serial, destination, size)) {
    std::fputs("Selected serial too long for destination buffer.\n", stderr);
    return Outcome::kRefused;
  }
  std::fprintf(stderr, "Selected: %ls\n", destination);
  return Outcome::kChosen;
}

void report_no_device() {
  std::fputs("No Hexra HSM detected (tried", stderr);
  for (uint32_t i = 0; i < hexra_usb_id_count; ++i) {
    std::fprintf(stderr, " %04X:%04X", static_cast<unsigned>(hexra_usb_ids[i][0]),
                 static_cast<unsigned>(hexra_usb_ids[i][1]));
  }
  std::fputs("). Check the device is plugged in and accessible.\n", stderr);
}

}  // namespace

extern "C" {

uint32_t vorn_auto_detect_serial(wchar_t *destination, uint32_t size) {
  if (destination == nullptr || size == 0) return kFailed;
  const hexra::link::EnvironmentLocale locale;

  const DeviceList devices;
  if (devices.count() == 0) {
    report_no_device();
    return kFailed;
  }

  Outcome outcome = by_environment(devices, destination, size);
  if (outcome == Outcome::kUndecided && devices.count() == 1) {
    outcome = by_single_device(devices, destination, size);
  }
  if (outcome == Outcome::kUndecided) outcome = by_preference_file(devices, destination, size);
  if (outcome == Outcome::kUndecided) outcome = by_choice(devices, destination, size);
  return outcome == Outcome::kChosen ? 0u : kFailed;
}

uint32_t read_serial(wchar_t *destination, uint32_t size) {
  return vorn_auto_detect_serial(destination, size);
}

}  // extern "C"
