// hexra-link: a small command-line window onto libhexra's device link.
//
//   hexra-link detect                 choose a device as libhexra does and print its serial
//   hexra-link exec FEATURE SUB [HEX] [--expect N]
//                                     send one frame with the one-shot execution
//   hexra-link hold SECONDS           open the command interface and keep it (and the
//                                     device lock) for SECONDS
//   hexra-link --help                 the usage, on standard output
//
// Exit codes: 0 success, 1 the device or link reported a failure, 2 usage error.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hexra/link.h"

namespace {

constexpr const char *kUsage =
    "usage: hexra-link detect\n"
    "       hexra-link exec FEATURE SUB [PAYLOAD_HEX] [--expect N]\n"
    "       hexra-link hold SECONDS\n"
    "Device selection follows HEXRA_SERIAL, usb_serial.conf and USB_SERIAL_CONF.\n"
    "Exit codes: 0 success, 1 device or link failure, 2 usage error.\n";

// What `hexra-link --help` adds to the synopsis.
constexpr const char *kHelp =
    "\n"
    "  detect              choose a device as libhexra does and print its serial\n"
    "  exec FEATURE SUB [PAYLOAD_HEX] [--expect N]\n"
    "                      send one frame (feature and sub-command 0..255, decimal or\n"
    "                      0x hex; payload as hex digits) with the one-shot execution\n"
    "                      and print request, reply and status; N is the reply length\n"
    "                      to wait for (default: the request's length)\n"
    "  hold SECONDS        open the command interface and keep it, and the device\n"
    "                      lock, for SECONDS (at most 86400)\n"
    "  --help, -h          this text\n";

// Returns the usage exit code, so that callers can print the synopsis and leave in one statement.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Base 0 accepts decimal, 0x hex and, with a leading 0, octal: "010" is 8. An empty string leaves
// end at s, trailing characters leave *end non-zero, and overflow sets errno, which is why errno
// is cleared first. out is written even on failure, so use it only after true.
bool parse_uint(const char *s, unsigned long max, unsigned long &out) {
  char *end = nullptr;
  errno = 0;
  out = std::strtoul(s, &end, 0);
  return errno == 0 && end != s && *end == '\0' && out <= max;
}

// Turns each pair of digits into a "0x.." string for parse_uint, so "0a1f" becomes 0x0a and 0x1f.
// An empty string succeeds with no bytes. Bytes are appended as they are read, so out may hold a
// partial result after a failure.
bool parse_hex(const std::string &hex, std::vector<std::uint8_t> &out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned long b = 0;
    std::string byte = "0x" + hex.substr(i, 2);
    if (!parse_uint(byte.c_str(), 0xFF, b)) return false;
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return true;
}

void print_hex(const char *label, const std::uint8_t *p, std::size_t n) {
  std::printf("%s (%zu bytes):", label, n);
  for (std::size_t i = 0; i < n; ++i) std::printf("%s%02x", i % 32 == 0 ? "\n  " : " ", p[i]);
  std::printf("\n");
}

// The buffer holds 12 characters and a terminator; its size is passed in bytes, not in characters.
int detect() {
  wchar_t serial[13] = {};
  if (vorn_auto_detect_serial(serial, sizeof serial) != 0) return 1;
  std::printf("%ls\n", serial);
  return 0;
}

// Checks all its arguments before vorn_start, so a usage error never reaches the device. Then it
// builds one frame in the library's command buffer, sends it, and reads the reply from the same
// buffer.
int exec(int argc, char **argv) {
  unsigned long feature = 0, sub = 0, expect = 0;
  std::vector<std::uint8_t> payload;
  std::vector<std::string> pos;
  for (int i = 0; i < argc; ++i) {
    // --expect may stand anywhere among the arguments. As the last word without a number it is
    // taken as positional, fails to parse as a number or as hex, and so ends in the usage text.
    if (std::strcmp(argv[i], "--expect") == 0 && i + 1 < argc) {
      if (!parse_uint(argv[++i], HEXRA_FRAME_BUF_SIZE, expect)) return usage();
    } else {
      pos.emplace_back(argv[i]);
    }
  }
  if (pos.size() < 2 || pos.size() > 3 || !parse_uint(pos[0].c_str(), 0xFF, feature) ||
      !parse_uint(pos[1].c_str(), 0xFF, sub) || (pos.size() == 3 && !parse_hex(pos[2], payload))) {
    return usage();
  }
  const std::size_t len = HEXRA_FRAME_MIN_SIZE + payload.size();
  if (len > HEXRA_FRAME_BUF_SIZE) return usage();
  // Zero means "not given", so an explicit --expect 0 also falls back to the request's length.
  if (expect == 0) expect = static_cast<unsigned long>(len);

  if (vorn_start("hexra-link") != 0) return 1;
  std::printf("device: %ls\n", serial_number);

  // The order matters: header, then payload, then the CRC over the finished frame. A change after
  // cmd_crc_calc would leave the CRC stale. The request is printed before sending because the
  // reply replaces it.
  std::uint8_t *frame = cmd_buf_ptr_get();
  cmd_header_init(frame, static_cast<uint32_t>(len), HEXRA_FRAME_CMD_CODE,
                  static_cast<uint32_t>(feature), static_cast<uint32_t>(sub));
  if (!payload.empty()) std::memcpy(frame + HEXRA_FRAME_HDR_SIZE, payload.data(), payload.size());
  cmd_crc_calc(frame);
  print_hex("request", frame, len);

  const vorn_status_t st = puf_cmd_execution(frame, static_cast<uint16_t>(expect));
  if (st != SUCCESS) {
    std::printf("status: %u (0x%02x)\n", st, st);
    return 1;
  }
  // The reply starts with its own length, low byte first: 10 01 means 0x0110 = 272. Capping it at
  // expect keeps a larger stated length from printing bytes that were not asked for; with --expect
  // 64 only 64 are shown.
  const auto rlen =
      std::min<std::size_t>(static_cast<std::size_t>(frame[0] | (frame[1] << 8)), expect);
  print_hex("reply", frame, rlen);
  // The CRC result is reported only; the exit code stays 0 either way.
  std::printf("reply CRC: %s\n", cmd_crc_check(frame) == SUCCESS ? "valid" : "INVALID");
  std::printf("status: 0\n");
  return 0;
}

// vorn_start comes first because the interface is opened with the serial_number it leaves behind.
// The limit of 86400 seconds is one day.
int hold(int argc, char **argv) {
  unsigned long seconds = 0;
  if (argc != 1 || !parse_uint(argv[0], 86400, seconds)) return usage();
  if (vorn_start("hexra-link") != 0) return 1;
  const vorn_status_t st = vorn_cmd_iface_init(serial_number);
  if (st != SUCCESS) {
    std::printf("open failed: %u\n", st);
    return 1;
  }
  std::printf("holding %ls\n", serial_number);
  // Output to a pipe is buffered, so without the flush a script waiting for this line would see it
  // only after the hold had ended.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return vorn_cmd_iface_deinit() == SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  // Requested help goes to standard output with status 0, while the synopsis after a mistake goes
  // to standard error with status 2.
  if ((cmd == "--help" || cmd == "-h") && argc == 2) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (cmd == "detect" && argc == 2) return detect();
  // exec and hold get the arguments after the sub-command, so their argv[0] is the first operand.
  // An extra argument to detect falls through to usage().
  if (cmd == "exec") return exec(argc - 2, argv + 2);
  if (cmd == "hold") return hold(argc - 2, argv + 2);
  return usage();
}
