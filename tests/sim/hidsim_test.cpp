// The simulated hidapi library against a real hexra-sim: enumeration, opening,
// report transport with hidapi's read semantics, and the simulator's frame
// handling, faults, control commands and state.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "key_value.h"
#include "sim_fixture.h"

namespace {

using hexra::test::run_process;
using hexra::test::Simulator;
using hexra::test::unique_serial;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The build's USB id table; a simulated device defaults to its first pair.
constexpr std::uint16_t kUsbIds[][2] = {
#include "hexra_usb_ids.inc"
};
constexpr std::uint16_t kVid = kUsbIds[0][0];
constexpr std::uint16_t kPid = kUsbIds[0][1];

// "VVVV:PPPP" of the default pair, as the trace and `list` show it.
std::string default_pair() {
  char pair[16];
  std::snprintf(pair, sizeof pair, "%04X:%04X", kVid, kPid);
  return pair;
}

// The diagnostic feature has two commands: echo returns the request's payload, and sized returns a
// frame of the requested total length whose payload counts up from 0.
constexpr std::uint8_t kDiag = 0xFE;
constexpr std::uint8_t kEcho = 0x01;
constexpr std::uint8_t kSized = 0x02;
constexpr int kReplyMs = 5000;  // generous: sanitizer builds run tests in parallel

// ---- frames, built independently of the simulator's code ----

std::uint16_t crc16(const std::uint8_t *data, std::size_t size) {
  // A CRC with polynomial 0x1021, start value 0, highest bit first and no final inversion. For the
  // single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts, and the
  // eighth pushes the top bit out and leaves 0x1021. The casts drop whatever is shifted beyond 16
  // bits.
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

Bytes frame(std::uint8_t feature, std::uint8_t sub, const Bytes &payload = {},
            std::uint8_t status = 0) {
  // The length counts the whole frame: 6 header bytes, the payload and 2 CRC bytes. A 57-byte
  // payload gives 65, sent as 41 00.
  std::size_t length = payload.size() + 8;
  Bytes f{static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(length >> 8),
          0xEF,
          feature,
          sub,
          status};
  f.insert(f.end(), payload.begin(), payload.end());
  // The CRC covers everything before it, header included, so it can only be computed once the
  // payload is in place. It is stored low byte first.
  std::uint16_t crc = crc16(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// An echo reply has the same header, status 0 and payload as its request, and therefore the same
// CRC. That is why tests compare replies directly with this frame.
Bytes echo_frame(const Bytes &payload) { return frame(kDiag, kEcho, payload); }

// The payload is the wanted reply length, low byte first: 200 is sent as C8 00. The request itself
// is 10 bytes and fits one report.
Bytes sized_frame(std::uint16_t total) {
  return frame(kDiag, kSized,
               {static_cast<std::uint8_t>(total & 0xFF), static_cast<std::uint8_t>(total >> 8)});
}

// Neighbouring bytes differ, so a lost, repeated or swapped report shows up in a comparison.
// Values wrap after 255.
Bytes sequence(std::size_t size, std::uint8_t first = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

// The 64-byte reports that carry bytes, the last zero-padded.
std::vector<Bytes> reports_of(const Bytes &bytes) {
  // A 65-byte frame gives two reports, the second with 1 byte and 63 zeros. Empty input gives no
  // report at all, so callers that take front() must pass at least one byte.
  std::vector<Bytes> reports;
  for (std::size_t offset = 0; offset < bytes.size(); offset += 64) {
    Bytes report(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 64, bytes.size())));
    report.resize(64, 0);
    reports.push_back(std::move(report));
  }
  return reports;
}

// What the simulator answers a request with on its own: an empty frame with a status.
Bytes status_report(std::uint8_t feature, std::uint8_t sub, std::uint8_t status) {
  // The reply names the feature and sub-command of the request it answers. With 8 bytes it fits
  // one report, and front() has the padding that a reader sees.
  return reports_of(frame(feature, sub, {}, status)).front();
}

// Whether this run's hidapi handles reach the simulator over TCP.
bool over_tcp() {
  // Needed where the transports differ visibly: a Unix socket can carry a message shorter than 64
  // bytes, TCP cannot.
  const char *transport = std::getenv("HEXRA_SIM_TRANSPORT");
  return transport != nullptr && std::string_view(transport) == "tcp";
}

// ---- hidapi handle ----

class Handle {
 public:
  // Takes ownership of the device, which may be null after a failed open. Handles can be moved but
  // not copied or assigned, so each hid_close happens once.
  explicit Handle(hid_device *dev) : dev_(dev) {}
  ~Handle() { close(); }
  // Clearing the source keeps its destructor from closing the device that has just moved here.
  Handle(Handle &&other) noexcept : dev_(std::exchange(other.dev_, nullptr)) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  explicit operator bool() const { return dev_ != nullptr; }
  hid_device *get() const { return dev_; }
  // Clearing the pointer lets a test close early and leaves the destructor with nothing to do.
  void close() {
    if (dev_ != nullptr) {
      hid_close(dev_);
      dev_ = nullptr;
    }
  }

  // Each piece of 64 bytes as one 65-byte report with report id 0.
  void send(const Bytes &bytes) {
    for (const Bytes &piece : reports_of(bytes)) {
      Bytes report{0x00};
      report.insert(report.end(), piece.begin(), piece.end());
      // hid_write counts the report id, so a full report returns 65. A failed ASSERT ends this
      // function only; the calling test goes on.
      ASSERT_EQ(hid_write(dev_, report.data(), report.size()), 65);
    }
  }

  // hid_read_timeout's result; out holds the bytes read.
  int read(Bytes &out, int timeout_ms = kReplyMs, std::size_t length = 64) {
    // The buffer is filled with 0xCC so that bytes the library failed to write do not pass for
    // zero padding. After a timeout (0) or an error (-1) it ends up empty.
    out.assign(length, 0xCC);
    int n = hid_read_timeout(dev_, out.data(), out.size(), timeout_ms);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
  }

  // count messages, each expected within kReplyMs.
  std::vector<Bytes> read_messages(std::size_t count) {
    // Stops at the first missing message, so one lost reply costs a single kReplyMs wait and not
    // one for each message after it. The caller then compares a shorter list. With a count of 0 it
    // returns without reading.
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes message;
      int n = read(message);
      EXPECT_GT(n, 0) << "message " << i << " of " << count << " missing";
      if (n <= 0) {
        break;
      }
      messages.push_back(std::move(message));
    }
    return messages;
  }

  // A whole reply frame: the length in the first report says how many follow.
  Bytes read_frame() {
    Bytes first;
    EXPECT_EQ(read(first), 64);
    if (first.size() < 2) {
      return {};
    }
    // The length is rounded up to whole reports, less the one already read: 65 gives (65 + 63) /
    // 64 - 1 = 1 more, and 200 gives 3 more.
    std::size_t length = first[0] | (std::size_t{first[1]} << 8);
    Bytes all = first;
    for (const Bytes &report : read_messages((length + 63) / 64 - 1)) {
      all.insert(all.end(), report.begin(), report.end());
    }
    // Cuts off the padding of the last report. If reports were missing, the result stays short and
    // is not filled up with zeros, so the comparison fails.
    all.resize(std::min(length, all.size()));
    return all;
  }

  // Looks only at what has already arrived, without waiting. An ended connection returns -1 and so
  // does not count as nothing pending.
  bool nothing_pending() {
    Bytes ignored;
    return read(ignored, 0) == 0;
  }

 private:
  hid_device *dev_;
};

Handle open_serial(const std::string &serial, std::uint16_t vid = kVid, std::uint16_t pid = kPid) {
  // Widens character by character, which is enough for the ASCII serials used here.
  std::wstring wide(serial.begin(), serial.end());
  return Handle(hid_open(vid, pid, wide.c_str()));
}

// A null pointer gives an empty string, so results of hid_error and absent strings can be passed
// without a check.
std::string narrow(const wchar_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    out.push_back(static_cast<char>(*text));
  }
  return out;
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied, because the pointer from getenv may not survive the setenv below. The
  // name is kept as a pointer, so it has to outlive the object, as a string literal does. A null
  // value unsets the variable for the scope.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      old_ = old;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left behind empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a comparison fails with readable
// output and nothing is thrown.
std::string read_text(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test runs a simulator of its own. start() has to come before sim() and ctl_ok(), which use
// the optional without checking it.
class HidsimTest : public ::testing::Test {
 protected:
  Simulator &start(std::vector<std::string> args) {
    sim_.emplace(std::move(args));
    return *sim_;
  }
  Simulator &sim() { return *sim_; }
  std::string ctl_ok(const std::string &command) {
    // Returns the output even when the command failed, so the caller's comparison also shows what
    // the simulator said.
    auto result = sim_->ctl(command);
    EXPECT_EQ(result.exit_code, 0) << command << ": " << result.output;
    return result.output;
  }
  void TearDown() override {
    // Fails a test whose simulator exits with an error, even if all its own checks passed. Tests
    // that send quit have called stop() already, so a repeated call must return 0 as well.
    if (sim_) {
      EXPECT_EQ(sim_->stop(), 0) << "hexra-sim did not stop cleanly (see its stderr)";
    }
  }

  std::optional<Simulator> sim_;
};

// ---- library identity ----

TEST(Hidsim, VersionMarksTheSimulatedLibrary) {
  std::string version = hid_version_str();
  EXPECT_TRUE(version.ends_with("-hidsim")) << version;
  const hid_api_version *numbers = hid_version();
  EXPECT_EQ(numbers->major, 0);
  EXPECT_EQ(numbers->minor, 13);
  EXPECT_EQ(numbers->patch, 1);
}

TEST(Hidsim, NoSimulatorDirectoryMeansNoDevices) {
  // An unset and an empty variable must behave alike: nothing is listed, opening fails, and the
  // global error text says something other than success.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    ScopedEnv dir("HEXRA_SIM_DIR", value);
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(hid_open(kVid, kPid, nullptr), nullptr);
    EXPECT_STRNE(narrow(hid_error(nullptr)).c_str(), "Success");
  }
}

// ---- enumeration and opening ----

TEST_F(HidsimTest, EnumerateListsDevicesInOrderFilteredByIds) {
  std::string a = unique_serial("A"), b = unique_serial("B"), c = unique_serial("C");
  // The order of the options is the order of the devices. A device without serial needs a name,
  // and the second and fourth differ in their ids so that the filters have something to separate.
  start({"--serial", a, "--device", "serial=" + b + ",pid=0x0102", "--device", "noserial,name=nos",
         "--device", "serial=" + c + ",vid=0x1209,pid=0x0001"});
  struct Case {
    std::uint16_t vid, pid;
    std::vector<std::string> serials;  // "-" for a device without serial
  };
  // An id of 0 matches anything here. {0, 0} lists all four devices, {0x1209, 0} those of one
  // vendor, and {0, 0x0001} finds a product under any vendor.
  const Case cases[] = {
      {0, 0, {a, b, "-", c}}, {kVid, kPid, {a, "-"}}, {kVid, 0x0102, {b}},
      {0x1209, 0, {c}},       {0, 0x0001, {c}},       {0x1209, 0x0002, {}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << test.vid << ":" << test.pid);
    hid_device_info *list = hid_enumerate(test.vid, test.pid);
    std::vector<std::string> serials;
    for (hid_device_info *info = list; info != nullptr; info = info->next) {
      serials.push_back(info->serial_number ? narrow(info->serial_number) : "-");
      EXPECT_TRUE(std::filesystem::exists(info->path)) << info->path;
      EXPECT_EQ(narrow(info->manufacturer_string), "Hexra");
      EXPECT_EQ(narrow(info->product_string), "Hexra HSM (simulated)");
      EXPECT_EQ(info->usage_page, 0xFF00);
      EXPECT_EQ(info->usage, 1);
      EXPECT_EQ(info->interface_number, 0);
      EXPECT_EQ(info->bus_type, HID_API_BUS_USB);
    }
    EXPECT_EQ(serials, test.serials);
    // The strings belong to this list, so they were copied into serials before it is freed.
    hid_free_enumeration(list);
  }
}

TEST_F(HidsimTest, OpenTakesFirstDeviceWithExactIdsAndSerial) {
  std::string a = unique_serial("A"), b = unique_serial("B");
  // The device without serial comes first so that an open with a null serial has to choose it,
  // although a second device has the same ids.
  start(
      {"--device", "noserial,name=nos", "--serial", a, "--device", "serial=" + b + ",pid=0x0102"});
  struct Case {
    std::uint16_t vid, pid;
    std::optional<std::string> serial;
    std::optional<std::string> opened;  // serial of the device opened, "-" for none
  };
  const Case cases[] = {
      {kVid, kPid, std::nullopt, "-"},  // first with these ids: the one without serial
      {kVid, kPid, a, a},
      {kVid, 0x0102, b, b},
      {kVid, kPid, b, std::nullopt},               // right serial, other ids
      {kVid, kPid, a.substr(0, 5), std::nullopt},  // serials compare whole
      {kVid, kPid, a + "0", std::nullopt},
      {0, 0, std::nullopt, std::nullopt},  // 0 is no wildcard when opening
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.serial.value_or("(null)"));
    std::string narrow_serial = test.serial.value_or("");
    std::wstring wide(narrow_serial.begin(), narrow_serial.end());
    // A null serial means the first device with these ids. An empty string would be a serial to
    // compare, so the case with no serial passes null and not the empty text.
    Handle dev(hid_open(test.vid, test.pid, test.serial ? wide.c_str() : nullptr));
    ASSERT_EQ(static_cast<bool>(dev), test.opened.has_value()) << narrow(hid_error(nullptr));
    if (!dev) {
      continue;
    }
    wchar_t text[32];
    const hid_device_info *info = hid_get_device_info(dev.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->product_id, test.pid);
    if (*test.opened == "-") {
      // A missing serial is an error with its own text, not an empty string.
      EXPECT_EQ(hid_get_serial_number_string(dev.get(), text, 32), -1);
      EXPECT_STRNE(narrow(hid_error(dev.get())).c_str(), "Success");
    } else {
      ASSERT_EQ(hid_get_serial_number_string(dev.get(), text, 32), 0);
      EXPECT_EQ(narrow(text), *test.opened);
    }
    // Room for four characters includes the terminator, which leaves three letters of the name.
    ASSERT_EQ(hid_get_manufacturer_string(dev.get(), text, 4), 0);
    EXPECT_EQ(narrow(text), "Hex");  // cut to the buffer, terminated
    // The path belongs to dev, which is still open, so this also shows that a device accepts a
    // second handle beside the first.
    Handle again(hid_open_path(info->path));
    EXPECT_TRUE(again) << "open by path";
  }
}

TEST_F(HidsimTest, WhatASocketCannotDoFailsWithAnErrorText) {
  start({"--serial", unique_serial("S")});
  Handle dev(hid_open(kVid, kPid, nullptr));
  ASSERT_TRUE(dev);
  unsigned char buffer[65] = {1};
  wchar_t text[16];
  EXPECT_EQ(hid_send_feature_report(dev.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(hid_get_feature_report(dev.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(hid_get_input_report(dev.get(), buffer, sizeof buffer), -1);
  EXPECT_EQ(hid_get_indexed_string(dev.get(), 1, text, 16), -1);
  // The error text belongs to the last failed call on this handle, the indexed string request.
  EXPECT_NE(narrow(hid_error(dev.get())).find("not supported"), std::string::npos);
  // A null device has to be answered with -1 and not crash. The global error text must be
  // available afterwards.
  EXPECT_EQ(hid_write(nullptr, buffer, sizeof buffer), -1);
  EXPECT_NE(hid_error(nullptr), nullptr);
}

TEST_F(HidsimTest, TraceRecordsEachCallOnce) {
  std::string serial = unique_serial("T");
  start({"--serial", serial});
  std::string trace = sim().dir() + "/trace.log";
  ScopedEnv env("HEXRA_SIM_TRACE", trace.c_str());
  ASSERT_EQ(hid_init(), 0);
  hid_free_enumeration(hid_enumerate(kVid, kPid));
  // The failed open leaves a null handle, so the trace shows no close for it.
  EXPECT_FALSE(Handle(hid_open(0x1209, 0x00AB, L"nope")));
  // The temporary handle is destroyed at the end of this statement, which puts its close line
  // before the exit line.
  Handle(hid_open(kVid, kPid, nullptr));
  EXPECT_EQ(hid_exit(), 0);
  EXPECT_EQ(read_text(trace),
            "init\n"
            "enumerate " +
                default_pair() +
                " n=1\n"
                "open 1209:00AB nope fail\n"
                "open " +
                default_pair() +
                " - ok\n"
                "close\n"
                "exit\n");
}

// What a client sent and was answered, as the simulator counts it: a frame's
// reports are one frame, and a reply's reports count from its first report
// even when the reader leaves the rest unread.
TEST_F(HidsimTest, TallyLineAtCloseMatchesTheSimulatorsStats) {
  std::string serial = unique_serial("Y");
  start({"--serial", serial});
  std::string tally = sim().dir() + "/tally.log";
  // Set before opening, so that the handle is covered from its first call to its close.
  ScopedEnv env("HEXRA_SIM_TALLY", tally.c_str());
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  dev.send(echo_frame(sequence(57, 1)));  // two reports each way
  EXPECT_EQ(dev.read_frame().size(), 65u);
  dev.send(sized_frame(200));  // one report in, four out, only the first read
  Bytes first;
  EXPECT_EQ(dev.read(first, kReplyMs, 8), 8);
  // The simulator counts what it has sent; let it send the whole reply before
  // the handle goes away, so both counts describe the same traffic.
  const std::string sent = "frames=2 reports_in=3 reports_out=6 bad_frames=0\n";
  // Polls for at most about two seconds (200 times 10 ms). If the counts are still short then, the
  // comparisons below fail.
  for (int i = 0; i < 200 && ctl_ok("stats " + serial) != sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dev.close();
  const std::string line = read_text(tally);
  const std::string counts = "pid=" + std::to_string(getpid()) + " serial=" + serial +
                             " frames=2 reports_in=3 reports_out=6 open_ns=";
  EXPECT_EQ(line.substr(0, counts.size()), counts);
  unsigned long long opened = 0, closed = 0;
  // The two times vary, so only their form and order are checked. The offset is limited to the
  // length of the line, so a short or empty line makes the scan fail and does not read past its
  // end.
  EXPECT_EQ(std::sscanf(line.c_str() + std::min(counts.size(), line.size()), "%llu close_ns=%llu",
                        &opened, &closed),
            2)
      << line;
  EXPECT_LE(opened, closed);
  // Closing the handle must not add to the simulator's own counts.
  EXPECT_EQ(ctl_ok("stats " + serial), sent);
}

// ---- report transport ----

TEST_F(HidsimTest, FrameOfTwoReportsIsReassembledAndEchoed) {
  std::string serial = unique_serial("E");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  Bytes request = echo_frame(sequence(57, 1));  // 65 bytes: 64 + 1 in two reports
  ASSERT_EQ(request.size(), 65u);
  dev.send(request);
  std::vector<Bytes> reply = dev.read_messages(2);
  EXPECT_EQ(reply, reports_of(request));  // an echo reply has the request's bytes, status 0
  EXPECT_EQ(ctl_ok("stats " + serial), "frames=1 reports_in=2 reports_out=2 bad_frames=0\n");
}

TEST_F(HidsimTest, ReportsQueuedBetweenReadsArriveInOrder) {
  std::string serial = unique_serial("Q");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  std::vector<Bytes> expected;
  // All four requests are written before the first read, so seven reports pile up: three echoes of
  // one report each and a 200-byte reply of four.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    dev.send(echo_frame({i}));
    expected.push_back(reports_of(echo_frame({i})).front());
  }
  dev.send(sized_frame(200));
  Bytes sized(200 - 8);
  for (std::size_t i = 0; i < sized.size(); ++i) {
    sized[i] = static_cast<std::uint8_t>(i);
  }
  for (const Bytes &report : reports_of(frame(kDiag, kSized, sized))) {
    expected.push_back(report);
  }
  EXPECT_EQ(dev.read_messages(expected.size()), expected);
  EXPECT_TRUE(dev.nothing_pending());
}

TEST_F(HidsimTest, ShortReadKeepsTheStartOfOneReportAndDropsItsRest) {
  std::string serial = unique_serial("R");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  // The frame is 108 bytes, so the reply has a second report that can be told apart from the
  // unread part of the first.
  Bytes request = echo_frame(sequence(100, 7));
  dev.send(request);
  std::vector<Bytes> reports = reports_of(request);
  Bytes got;
  ASSERT_EQ(dev.read(got, kReplyMs, 8), 8);
  EXPECT_EQ(got, Bytes(reports[0].begin(), reports[0].begin() + 8));
  // The next read must start at the second report. Bytes 8 to 63 of the first are gone, as hidapi
  // hands out one report per read.
  ASSERT_EQ(dev.read(got), 64);
  EXPECT_EQ(got, reports[1]);
}

TEST_F(HidsimTest, ReadsWithoutAReplyTimeOutWithZero) {
  start({"--serial", unique_serial("Z")});
  Handle dev(hid_open(kVid, kPid, nullptr));
  ASSERT_TRUE(dev);
  unsigned char buffer[64];
  EXPECT_EQ(hid_read_timeout(dev.get(), buffer, sizeof buffer, 0), 0);
  auto began = Clock::now();
  EXPECT_EQ(hid_read_timeout(dev.get(), buffer, sizeof buffer, 100), 0);
  // The limit is 90 ms and not 100 to leave room for rounding of the timer.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(90));
  ASSERT_EQ(hid_set_nonblocking(dev.get(), 1), 0);
  EXPECT_EQ(hid_read(dev.get(), buffer, sizeof buffer), 0);
  // Blocking mode is restored because the next checks need it: without the cap, the plain hid_read
  // below would wait for a report that does not come.
  ASSERT_EQ(hid_set_nonblocking(dev.get(), 0), 0);

  // The test-only cap turns even a blocking read into a short wait.
  ScopedEnv cap("HEXRA_SIM_READ_TIMEOUT_MS", "50");
  began = Clock::now();
  EXPECT_EQ(hid_read(dev.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(hid_read_timeout(dev.get(), buffer, sizeof buffer, -1), 0);
  EXPECT_EQ(hid_read_timeout(dev.get(), buffer, sizeof buffer, 45000), 0);
  // Three reads capped at 50 ms take about 150 ms in total. The wide limit still fails if the
  // 45-second timeout were honoured.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
}

TEST_F(HidsimTest, ConnectionsReassembleSeparatelyAndGetTheirOwnReplies) {
  std::string a = unique_serial("A"), b = unique_serial("B");
  start({"--serial", a, "--serial", b});
  Handle first = open_serial(a), second = open_serial(a), other = open_serial(b);
  ASSERT_TRUE(first && second && other);
  // Each frame is 78 bytes, so two reports. The payloads start at 0x10 and 0x80, which makes a
  // mix-up of the two connections visible.
  Bytes one = echo_frame(sequence(70, 0x10)), two = echo_frame(sequence(70, 0x80));
  std::vector<Bytes> one_reports = reports_of(one), two_reports = reports_of(two);
  // Interleave the reports of two frames to the same device.
  for (std::size_t i = 0; i < one_reports.size(); ++i) {
    // The device receives the first report of both frames before the second of either. Reassembly
    // kept per device and not per connection would join halves of different frames.
    for (auto [handle, reports] :
         {std::pair{&first, &one_reports}, std::pair{&second, &two_reports}}) {
      Bytes report{0};
      report.insert(report.end(), (*reports)[i].begin(), (*reports)[i].end());
      ASSERT_EQ(hid_write(handle->get(), report.data(), report.size()), 65);
    }
  }
  other.send(echo_frame({0x42}));
  EXPECT_EQ(first.read_messages(one_reports.size()), one_reports);
  EXPECT_EQ(second.read_messages(two_reports.size()), two_reports);
  EXPECT_EQ(other.read_frame(), echo_frame({0x42}));
}

TEST_F(HidsimTest, SizedRepliesCoverTheWholeFrameRange) {
  std::string serial = unique_serial("N");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  // 8 is a frame without payload, 63, 64 and 65 lie around the edge of one report, and 2368 is the
  // longest frame, exactly 37 reports.
  for (std::uint16_t total : {std::uint16_t{8}, std::uint16_t{63}, std::uint16_t{64},
                              std::uint16_t{65}, std::uint16_t{2368}}) {
    SCOPED_TRACE(total);
    dev.send(sized_frame(total));
    EXPECT_EQ(dev.read_frame(), frame(kDiag, kSized, sequence(total - 8u)));
  }
  // Would catch an additional empty report after a reply whose length is a multiple of 64.
  EXPECT_TRUE(dev.nothing_pending());
}

// ---- frame errors ----

TEST_F(HidsimTest, BadFramesAreAnsweredWithTheirStatusAndTheLinkResynchronises) {
  std::string serial = unique_serial("F");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  auto flipped = [](Bytes f, std::size_t at) {
    f[at] ^= 0x01;
    return f;
  };
  // Only the first five header bytes are given; the rest of the report is padding. That is enough
  // to test a length which is refused on its own.
  auto length_only = [](std::uint16_t length) {
    return Bytes{static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8),
                 0xEF, kDiag, kEcho};
  };
  // The CRC is computed again after the change, so the command code is the only thing wrong and
  // the answer cannot be a CRC error.
  auto with_command = [](std::uint8_t command) {
    Bytes f = echo_frame({1});
    f[2] = command;
    std::uint16_t crc = crc16(f.data(), f.size() - 2);
    f[f.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    return f;
  };
  struct Case {
    const char *what;
    Bytes request;
    Bytes reply;  // the one report expected
    bool bad;     // counted as a bad frame
  };
  // Status 0xF0 is for a feature or command code that is not handled, 0xF1 for a CRC mismatch,
  // 0xF2 for an impossible length, 0xF3 for an unknown sub-command and 0xF4 for a payload out of
  // range. Only 0xF1 and 0xF2 count as bad frames. Index 10 of the 11-byte echo is its last CRC
  // byte, and index 70 lies in the second report, so that frame must be read completely before it
  // is refused.
  const Case cases[] = {
      // A device feature the simulator does not play (0x30).
      {"feature without handler", frame(0x30, 0x01), status_report(0x30, 0x01, 0xF0), false},
      {"command code not 0xEF", with_command(0xEE), status_report(kDiag, kEcho, 0xF0), false},
      {"unknown sub-command", frame(kDiag, 0x7F), status_report(kDiag, 0x7F, 0xF3), false},
      {"sized reply below 8", sized_frame(7), status_report(kDiag, kSized, 0xF4), false},
      {"sized reply above 2368", sized_frame(2369), status_report(kDiag, kSized, 0xF4), false},
      {"CRC byte flipped", flipped(echo_frame({1, 2, 3}), 10), status_report(kDiag, kEcho, 0xF1),
       true},
      {"payload bit flipped", flipped(echo_frame(sequence(80)), 70),
       status_report(kDiag, kEcho, 0xF1), true},
      {"length 7", length_only(7), status_report(kDiag, kEcho, 0xF2), true},
      {"length 0", length_only(0), status_report(kDiag, kEcho, 0xF2), true},
      {"length 2369", length_only(2369), status_report(kDiag, kEcho, 0xF2), true},
  };
  int bad = 0;
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    dev.send(test.request);
    dev.send(echo_frame({0x5A}));  // the next frame is understood again
    // Exactly one report answers each bad request. An impossible length is refused at once,
    // without waiting for more reports, or the good echo would be swallowed as part of the frame.
    std::vector<Bytes> expected{test.reply, reports_of(echo_frame({0x5A})).front()};
    EXPECT_EQ(dev.read_messages(2), expected);
    bad += test.bad ? 1 : 0;
  }
  // The counter has to match the number of marked cases, so good frames that were merely refused
  // must not raise it.
  EXPECT_NE(ctl_ok("stats " + serial).find("bad_frames=" + std::to_string(bad)), std::string::npos);
}

TEST_F(HidsimTest, SimulatorSurvivesClientsThatLeaveEarly) {
  std::string serial = unique_serial("L");
  start({"--serial", serial});
  {
    Handle mid_frame = open_serial(serial);
    ASSERT_TRUE(mid_frame);
    Bytes half{0x00};
    // The frame needs two reports and only the first is sent, so the connection closes while the
    // simulator waits for the rest.
    Bytes first = reports_of(echo_frame(sequence(100))).front();
    half.insert(half.end(), first.begin(), first.end());
    ASSERT_EQ(hid_write(mid_frame.get(), half.data(), half.size()), 65);
    Handle unread = open_serial(serial);
    ASSERT_TRUE(unread);
    unread.send(sized_frame(2368));  // closes with 37 reports unread
  }
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  // A new connection must start with a clean frame. If the abandoned half were kept, this echo
  // would be taken as its continuation.
  dev.send(echo_frame({9}));
  EXPECT_EQ(dev.read_frame(), echo_frame({9}));
}

// ---- control: unplug, faults ----

TEST_F(HidsimTest, UnplugEndsOpenHandlesAndReplugServesAgain) {
  std::string serial = unique_serial("U");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  ctl_ok("unplug " + serial);

  Bytes got;
  // The end of the device is an error, -1, and not the 0 of a timeout.
  EXPECT_EQ(dev.read(got), -1);
  Bytes report(65, 0);
  EXPECT_EQ(hid_write(dev.get(), report.data(), report.size()), -1);
  // Enumeration and opening go by these files, so removing them makes the device disappear for new
  // clients. The simulator itself still knows it and lists it as unplugged.
  EXPECT_FALSE(std::filesystem::exists(sim().dir() + "/dev0.sock"));
  EXPECT_FALSE(std::filesystem::exists(sim().dir() + "/dev0.info"));
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
  EXPECT_FALSE(open_serial(serial));
  EXPECT_EQ(ctl_ok("list"), serial + " " + default_pair() + " unplugged\n");
  // Unplugging twice is an error and not silently accepted.
  EXPECT_EQ(sim().ctl("unplug " + serial).exit_code, 1);

  ctl_ok("replug " + serial);
  EXPECT_EQ(dev.read(got, 0), -1);  // an old handle stays dead
  Handle again = open_serial(serial);
  ASSERT_TRUE(again);
  again.send(echo_frame({1}));
  EXPECT_EQ(again.read_frame(), echo_frame({1}));
}

// A request and its reply of two reports each: the unplug comes in place of
// report k, counting both directions, so it may cut either frame.
TEST_F(HidsimTest, UnplugAfterLetsKReportsPassThenUnplugsMidFrame) {
  std::string serial = unique_serial("K");
  start({"--serial", serial});
  const Bytes request = echo_frame(sequence(70));
  const std::vector<Bytes> reply = reports_of(request);
  ASSERT_EQ(reply.size(), 2u);
  // One round moves four reports, two in and two out. k = 0 to 3 cut the exchange at each of them,
  // and k = 4 lets all pass and leaves the unplug armed.
  for (std::size_t k = 0; k <= 4; ++k) {
    SCOPED_TRACE("k = " + std::to_string(k));
    Handle dev = open_serial(serial);
    ASSERT_TRUE(dev);
    // The counts carry on over unplug and replug, so each round compares differences with its own
    // starting point.
    const std::string before = ctl_ok("stats " + serial);
    ctl_ok("unplug-after " + serial + " " + std::to_string(k));
    for (const Bytes &piece : reports_of(request)) {
      Bytes report{0x00};
      report.insert(report.end(), piece.begin(), piece.end());
      hid_write(dev.get(), report.data(), report.size());  // -1 once the unplug came first
    }
    // The first two reports let through belong to the request. With k = 3 one reply report
    // arrives, and with k = 4 both do.
    const std::size_t replies = k > 2 ? k - 2 : 0;
    EXPECT_EQ(dev.read_messages(std::min<std::size_t>(replies, 2)),
              std::vector<Bytes>(
                  reply.begin(),
                  reply.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(replies, 2))));
    Bytes got;
    if (k < 4) {
      EXPECT_EQ(dev.read(got), -1);
      EXPECT_EQ(ctl_ok("list"), serial + " " + default_pair() + " unplugged\n");
      ctl_ok("replug " + serial);
    } else {
      // The connection must still be open and quiet here: an unplug that came one report early
      // would return -1 and fail this check.
      EXPECT_TRUE(dev.nothing_pending());
      EXPECT_EQ(ctl_ok("list"), serial + " " + default_pair() + " plugged\n");
      // The armed unplug takes the next report's place.
      dev.send(echo_frame({1}));
      EXPECT_EQ(dev.read(got), -1);
      ctl_ok("replug " + serial);
    }
    auto count = [](const std::string &stats, const std::string &key) {
      return hexra::test::field(stats, key);
    };
    const std::string after = ctl_ok("stats " + serial);
    // The report replaced by the unplug is not counted. With k = 4 the later echo triggers it, and
    // the count stays at 2.
    EXPECT_EQ(count(after, "reports_in") - count(before, "reports_in"),
              std::min<std::size_t>(k, 2));
    EXPECT_EQ(count(after, "reports_out") - count(before, "reports_out"), replies);
  }
  // Replugged, the device serves again; an unplugged one cannot be armed.
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  dev.send(echo_frame({2}));
  EXPECT_EQ(dev.read_frame(), echo_frame({2}));
  ctl_ok("unplug " + serial);
  // Refused because the device is not plugged in, though the same command was accepted in each
  // round above.
  EXPECT_EQ(sim().ctl("unplug-after " + serial + " 1").exit_code, 1);
}

TEST_F(HidsimTest, FaultsShapeTheNextRepliesOnly) {
  std::string serial = unique_serial("X");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  // Three requests; the first reply spans two reports. Whatever a fault does,
  // the replies after it are the normal ones.
  const Bytes requests[] = {echo_frame(sequence(70, 0x30)), echo_frame({0xB2}), echo_frame({0xB3})};
  std::vector<std::vector<Bytes>> normal;
  for (const Bytes &request : requests) {
    normal.push_back(reports_of(request));
  }
  // Gives the first size bytes of a reply as the reader receives them. A cut at 70 gives a message
  // of 64 bytes and one of 6; over TCP the second is padded to 64. A size of 0 gives no message.
  auto cut = [](const std::vector<Bytes> &reports, std::size_t size) {
    Bytes stream;
    for (const Bytes &r : reports) {
      stream.insert(stream.end(), r.begin(), r.end());
    }
    std::vector<Bytes> pieces;
    for (std::size_t offset = 0; offset < size; offset += 64) {
      pieces.emplace_back(
          stream.begin() + static_cast<std::ptrdiff_t>(offset),
          stream.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 64, size)));
      if (over_tcp()) pieces.back().resize(64, 0);  // TCP carries whole reports only
    }
    return pieces;
  };
  // One byte more than a report, so that scripted bytes must also be split over two reports.
  Bytes script65 = sequence(65, 0xA0);
  struct Case {
    std::string command;
    std::vector<Bytes> first;   // messages answering the first request
    std::vector<Bytes> second;  // ... and the second
  };
  // S stands for the serial. A count of 2 covers the first two requests and a count of 1 only the
  // first. Status values may be hexadecimal or decimal. short-after with 1 lets one reply pass and
  // cuts the next. The third reply is expected to be normal in each case.
  const std::vector<Case> cases = {
      {"fail S 2 0x07", {status_report(kDiag, kEcho, 0x07)}, {status_report(kDiag, kEcho, 0x07)}},
      {"fail S 1 200", {status_report(kDiag, kEcho, 200)}, normal[1]},
      {"short S 10", cut(normal[0], 10), normal[1]},
      {"short S 64", cut(normal[0], 64), normal[1]},
      {"short S 70", cut(normal[0], 70), normal[1]},
      {"short S 0", {}, normal[1]},
      {"short-after S 1 10", normal[0], cut(normal[1], 10)},
      {"drop S", {}, normal[1]},
      {"script S 0102aa", reports_of({0x01, 0x02, 0xAA}), normal[1]},
      {"script S " +
           [&] {
             std::string hex;
             for (std::uint8_t byte : script65) {
               char digits[3];
               std::snprintf(digits, sizeof digits, "%02X", byte);
               hex += digits;
             }
             return hex;
           }(),
       reports_of(script65), normal[1]},
  };
  for (const Case &test : cases) {
    std::string command = test.command;
    // Replaces the first " S" only. The search is case-sensitive, so the lower-case commands
    // themselves are not touched.
    command.replace(command.find(" S"), 2, " " + serial);
    SCOPED_TRACE(command);
    ctl_ok(command);
    for (const Bytes &request : requests) {
      // All three requests are sent after the fault is set and before any reply is read, so the
      // fault has to be tied to a reply and not to a moment in time.
      dev.send(request);
    }
    std::vector<Bytes> expected = test.first;
    expected.insert(expected.end(), test.second.begin(), test.second.end());
    expected.insert(expected.end(), normal[2].begin(), normal[2].end());
    EXPECT_EQ(dev.read_messages(expected.size()), expected);
    // The cases share one connection, so a leftover report would be blamed on the next case if it
    // were not caught here.
    EXPECT_TRUE(dev.nothing_pending());
  }
}

TEST_F(HidsimTest, GarbageReplacesOneReplyWithOneRandomReport) {
  std::string serial = unique_serial("G");
  start({"--serial", serial});
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  Bytes request = echo_frame(sequence(70));
  std::vector<Bytes> garbage;
  for (int i = 0; i < 2; ++i) {
    ctl_ok("garbage " + serial);
    dev.send(request);
    dev.send(echo_frame({0x77}));
    // The normal reply would be two reports, but the noise is only one. The second message must
    // therefore already be the reply to the next request.
    std::vector<Bytes> messages = dev.read_messages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].size(), 64u);
    EXPECT_NE(messages[0], reports_of(request).front());
    EXPECT_EQ(messages[1], reports_of(echo_frame({0x77})).front());
    garbage.push_back(messages[0]);
  }
  // The noise has to be new each time; a fixed pattern would pass the checks inside the loop.
  EXPECT_NE(garbage[0], garbage[1]);

  // Aimed past one request: that one is answered normally, the next is noise.
  ctl_ok("garbage-after " + serial + " 1");
  dev.send(echo_frame({0x77}));
  dev.send(echo_frame({0x78}));
  dev.send(echo_frame({0x79}));
  std::vector<Bytes> messages = dev.read_messages(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], reports_of(echo_frame({0x77})).front());
  EXPECT_NE(messages[1], reports_of(echo_frame({0x78})).front());
  EXPECT_EQ(messages[2], reports_of(echo_frame({0x79})).front());
}

TEST_F(HidsimTest, DelayHoldsRepliesOfOneDeviceWithoutStallingOthers) {
  std::string slow = unique_serial("S"), fast = unique_serial("F");
  start({"--serial", slow, "--serial", fast});
  Handle slow_dev = open_serial(slow), fast_dev = open_serial(fast);
  ASSERT_TRUE(slow_dev && fast_dev);
  ctl_ok("delay " + slow + " 400");
  // Taken before sending, so the measured time includes the whole delay and the lower bound holds
  // on a slow machine too.
  auto sent = Clock::now();
  slow_dev.send(echo_frame({1}));
  fast_dev.send(echo_frame({2}));
  // This reply is read while the other device's is being held, so a simulator that slept in its
  // main loop would already have missed the next check, which expects the slow reply to be still
  // outstanding.
  EXPECT_EQ(fast_dev.read_frame(), echo_frame({2}));
  Bytes got;
  EXPECT_EQ(slow_dev.read(got, 50), 0);
  EXPECT_EQ(slow_dev.read_frame(), echo_frame({1}));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(400));

  // A delay stays in force until it is changed, so 0 is needed to switch it off.
  ctl_ok("delay " + slow + " 0");
  slow_dev.send(echo_frame({3}));
  EXPECT_EQ(slow_dev.read_frame(), echo_frame({3}));
}

// ---- simulator process: command line, control errors, state ----

TEST_F(HidsimTest, ControlCommandsReportErrorsByExitCode) {
  std::string serial = unique_serial("C");
  start({"--serial", serial, "--device", "noserial,name=plain"});
  std::string pair = default_pair();
  EXPECT_EQ(ctl_ok("list"), serial + " " + pair + " plugged\nplain " + pair + " plugged\n");
  // A device without serial is addressed by its name.
  ctl_ok("drop plain");
  struct Case {
    std::string command;
    int exit_code;
  };
  // The last four are well-formed names with bad arguments: a status above one byte, a negative
  // size, a character that is no hex digit and an odd number of digits. Each must come back with
  // exit code 1 and a message.
  const Case cases[] = {
      {"bogus", 1},
      {"unplug nobody", 1},
      {"replug " + serial, 1},  // plugged already
      {"delay " + serial, 1},   // argument missing
      {"fail " + serial + " 1 0x100", 1},
      {"short " + serial + " -1", 1},
      {"script " + serial + " 0g", 1},
      {"script " + serial + " 012", 1},
  };
  for (const Case &test : cases) {
    auto result = sim().ctl(test.command);
    EXPECT_EQ(result.exit_code, test.exit_code) << test.command << ": " << result.output;
    EXPECT_FALSE(result.output.empty()) << test.command;
  }
  std::string bin = hexra::test::simulator_binary();
  std::string nowhere = sim().dir() + "/nowhere";
  // The exit codes tell situations apart: 2 when ctl finds no simulator, 1 when wait runs out of
  // time or a refused serve exits, 0 when the simulator is ready.
  EXPECT_EQ(run_process({bin, "ctl", "--dir", nowhere, "list"}).exit_code, 2);
  EXPECT_EQ(run_process({bin, "wait", "--dir", nowhere, "--timeout", "0"}).exit_code, 1);
  EXPECT_EQ(run_process({bin, "wait", "--dir", sim().dir(), "--timeout", "5"}).exit_code, 0);
  // A directory in use cannot be served by a second process. The running simulator must survive
  // the attempt, since the quit below still has to reach it.
  auto second = run_process({bin, "serve", "--dir", sim().dir(), "--serial", serial});
  EXPECT_EQ(second.exit_code, 1) << second.err;

  ctl_ok("quit");
  EXPECT_EQ(sim().stop(), 0);
  // A clean exit removes its sockets and info files, so that later clients do not find devices
  // that nobody serves.
  for (const char *name : {"control.sock", "dev0.sock", "dev0.info", "dev1.sock", "dev1.info"}) {
    EXPECT_FALSE(std::filesystem::exists(sim().dir() + "/" + name)) << name;
  }
}

TEST(HidsimServe, RejectsBadCommandLines) {
  std::string bin = hexra::test::simulator_binary();
  // Besides bad characters and lengths, the list has combinations: no serial and no name, a name
  // together with a serial, an unknown key, a product id above 16 bits and the same serial twice.
  const std::vector<std::string> cases[] = {
      {"--serial", "ABCDEFGHIJKLM"},  // 13 characters
      {"--serial", "AB CD"},
      {"--serial", ""},
      {"--device", "noserial"},
      {"--device", "noserial,serial=AB12,name=x"},
      {"--device", "serial=AB12,name=x"},
      {"--device", "serial=AB12,colour=red"},
      {"--device", "serial=AB12,pid=0x10000"},
      {"--serial", "AB12", "--serial", "AB12"},
      {"--bogus"},
  };
  for (const auto &args : cases) {
    std::vector<std::string> argv{bin, "serve", "--dir", "/tmp/hexra-sim-never-made"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A command line accepted by mistake would start serving and not return, so the run is limited
    // to ten seconds.
    auto result = run_process(argv, {}, {}, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 2) << args.front() << " " << args.back() << ": " << result.err;
    EXPECT_NE(result.err.find("usage"), std::string::npos);
  }
  EXPECT_EQ(run_process({bin, "serve", "--serial", "AB12"}).exit_code, 2);  // no --dir
  // The arguments must be checked before anything is created; otherwise a refused call would leave
  // the directory behind.
  EXPECT_FALSE(std::filesystem::exists("/tmp/hexra-sim-never-made"));
}

TEST_F(HidsimTest, LongSerialsNeedTheirOption) {
  std::string long_serial = unique_serial("LONG") + "XYZ";  // 15 characters
  // The option lifts the limit that refuses 13 characters elsewhere. The serial must then come
  // back whole and not cut.
  start({"--allow-long-serials", "--serial", long_serial});
  Handle dev = open_serial(long_serial);
  ASSERT_TRUE(dev);
  wchar_t text[32];
  ASSERT_EQ(hid_get_serial_number_string(dev.get(), text, 32), 0);
  EXPECT_EQ(narrow(text), long_serial);
}

TEST_F(HidsimTest, DeviceStateSurvivesARestart) {
  std::string serial = unique_serial("/");  // a slash cannot be part of a directory name
  start({"--serial", serial, "--device", "noserial,name=plain"});
  std::filesystem::path state = sim().dir() + "/state";
  // The slash is written as %2F and the rest of the serial follows unchanged. The prefixes serial-
  // and name- keep a serial and an equal name from sharing a directory.
  std::filesystem::path record = state / ("serial-%2F" + serial.substr(1)) / "device.conf";
  EXPECT_NE(read_text(record).find("starts=1\n"), std::string::npos) << read_text(record);
  EXPECT_NE(read_text(state / "name-plain" / "device.conf").find("starts=1\n"), std::string::npos);

  // The restart uses the same directory. The counter going from 1 to 2 shows that the record was
  // read and updated, not created anew.
  sim().restart();
  EXPECT_NE(read_text(record).find("starts=2\n"), std::string::npos) << read_text(record);
  EXPECT_NE(read_text(record).find("serial=" + serial + "\n"), std::string::npos);
  Handle dev = open_serial(serial);
  ASSERT_TRUE(dev);
  dev.send(echo_frame({4}));
  EXPECT_EQ(dev.read_frame(), echo_frame({4}));
}

// ---- devices over TCP (how Windows programs under wine reach the simulator) ----

// A TCP connection of the test's own, for what hidapi does not show.
class RawTcp {
 public:
  RawTcp() = default;
  // Adopts a descriptor that is already connected. The argument type picks the constructor: an int
  // is taken as a descriptor and a std::uint16_t as a port to connect to, so a port held in an int
  // would be closed as if it were a descriptor.
  explicit RawTcp(int fd) : fd_(fd) { set_no_delay(); }
  explicit RawTcp(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
        << "127.0.0.1:" << port;
    set_no_delay();
  }
  ~RawTcp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawTcp(const RawTcp &) = delete;
  RawTcp &operator=(const RawTcp &) = delete;

  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error that the check reports; without it
  // SIGPIPE would end the whole test program.
  void send(const Bytes &bytes) const {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Up to size bytes: fewer when the peer closes first (closed() tells) or
  // kReplyMs pass.
  Bytes receive(std::size_t size) {
    Bytes got;
    // One deadline covers the whole call, so data that trickles in cannot extend the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(kReplyMs);
    while (got.size() < size && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd watch{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[256];
      // Asks for no more than is still wanted, so the bytes that follow stay in the socket for the
      // next call.
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - got.size()), 0);
      // A reset connection counts as closed, just like an orderly end.
      if (n <= 0) {
        closed_ = true;
      } else {
        got.insert(got.end(), buffer, buffer + n);
      }
    }
    return got;
  }
  // Becomes true only when a receive runs into the end. A test that wants to see the close must
  // therefore ask for more bytes than it expects.
  bool closed() const { return closed_; }

 private:
  void set_no_delay() const {
    // Without this, the kernel may hold back small writes and merge them, and the tests that send
    // in pieces would lose their point.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  int fd_ = -1;
  bool closed_ = false;
};

// The 64-byte hello that opens a device over TCP: its socket name, zero-padded.
Bytes tcp_hello(std::string_view name) {
  // The name must fit into 64 bytes, since the copy is not limited. The remaining zeros also end
  // the name.
  Bytes hello(64, 0);
  std::copy(name.begin(), name.end(), hello.begin());
  return hello;
}

Bytes joined(const std::vector<Bytes> &pieces) {
  Bytes all;
  for (const Bytes &piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

std::uint16_t tcp_port_of(const Simulator &sim) {
  // Tests start the simulator with port 0, so the system picks a free one and the real number has
  // to be read from this file. std::stoul stops at the line end.
  return static_cast<std::uint16_t>(std::stoul(read_text(sim.dir() + "/tcp-port")));
}

// The control interface over TCP answers every command as the control socket
// does: the same output, error text and exit code from `ctl --tcp`; a
// command changes the same device state whichever way it came.
TEST_F(HidsimTest, ControlOverTcpAnswersAsTheControlSocket) {
  const std::string serial = unique_serial("K");
  start({"--serial", serial, "--device", "noserial,name=plain", "--tcp-port", "0"});
  const std::string bin = hexra::test::simulator_binary();
  const std::string dir = sim().dir();
  // Each command runs twice, once per transport, so the list has only commands that answer the
  // same the second time. Half of it are errors, to compare messages and exit codes as well.
  const std::string commands[] = {
      "list",  "stats " + serial, "timing plain",    "secrets " + serial,           "help", "ping",
      "bogus", "unplug nobody",   "delay " + serial, "fail " + serial + " 1 0x100",
  };
  for (const std::string &command : commands) {
    SCOPED_TRACE(command);
    std::vector<std::string> words{bin, "ctl", "--dir", dir};
    const std::size_t at = words.size();
    std::istringstream split(command);
    for (std::string word; split >> word;) words.push_back(word);
    const auto over_unix = run_process(words);
    // Index 4 is just behind the directory and before the command words, so --tcp is read as an
    // option and not as an argument of the command.
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), "--tcp");
    const auto over_tcp = run_process(words);
    EXPECT_EQ(over_tcp.exit_code, over_unix.exit_code);
    EXPECT_EQ(over_tcp.out, over_unix.out);
    EXPECT_EQ(over_tcp.err, over_unix.err);
  }
  // The change is made over TCP and then read back through the fixture's ctl, which shows that
  // both act on one device state.
  EXPECT_EQ(run_process({bin, "ctl", "--dir", dir, "--tcp", "unplug", serial}).exit_code, 0);
  EXPECT_EQ(ctl_ok("list"),
            serial + " " + default_pair() + " unplugged\nplain " + default_pair() + " plugged\n");
  EXPECT_EQ(run_process({bin, "wait", "--dir", dir, "--tcp", "--timeout", "5"}).exit_code, 0);
  EXPECT_EQ(run_process({bin, "ctl", "--dir", dir + "/nowhere", "--tcp", "list"}).exit_code, 2);

  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoul(read_text(dir + "/control-tcp-port")));
  {
    SCOPED_TRACE("a command line in pieces");
    RawTcp connection(port);
    // The pause makes the two parts arrive separately, so the simulator must collect input until
    // the newline.
    connection.send({'p', 'i'});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connection.send({'n', 'g', '\n'});
    // Asking for 16 bytes when 3 are expected makes receive go on until the peer closes, which the
    // next check needs.
    EXPECT_EQ(connection.receive(16), (Bytes{'o', 'k', '\n'}));
    EXPECT_TRUE(connection.closed());
  }
  {
    SCOPED_TRACE("no newline before the end");
    RawTcp connection(port);
    // The text is a valid command but its line is not finished when the sending side is shut down.
    // It must be dropped without an answer; the quit that follows proves that the simulator is
    // still running.
    connection.send({'q', 'u', 'i', 't'});
    ::shutdown(connection.fd(), SHUT_WR);
    EXPECT_TRUE(connection.receive(16).empty());
    EXPECT_TRUE(connection.closed());
  }
  RawTcp quit(port);
  quit.send({'q', 'u', 'i', 't', '\n'});
  EXPECT_EQ(quit.receive(16), (Bytes{'o', 'k', '\n'}));
  // The simulator has to end by itself after the quit, and the port files have to go along with
  // the control socket, so that nobody connects to a port that may belong to another program by
  // then.
  EXPECT_EQ(sim().stop(), 0);
  for (const char *name : {"tcp-port", "control-tcp-port", "control.sock"}) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
  }
}

// One device, a handle over each transport: the same requests get the same
// replies, and the device counts both connections' traffic.
TEST_F(HidsimTest, TcpAndUnixHandlesOfOneDeviceGetTheSameReplies) {
  std::string serial = unique_serial("W");
  start({"--serial", serial, "--tcp-port", "0"});
  // Held as optionals because each handle is opened inside its own environment scope but used
  // after it. The transport is chosen when opening, so later changes of the variable do not
  // matter.
  std::optional<Handle> unix_dev, tcp_dev;
  {
    ScopedEnv transport("HEXRA_SIM_TRANSPORT", "unix");
    unix_dev.emplace(open_serial(serial));
  }
  {
    ScopedEnv transport("HEXRA_SIM_TRANSPORT", "tcp");
    tcp_dev.emplace(open_serial(serial));
  }
  ASSERT_TRUE(*unix_dev && *tcp_dev) << narrow(hid_error(nullptr));
  const Bytes requests[] = {echo_frame(sequence(70)), sized_frame(300), frame(0x30, 0x01)};
  for (const Bytes &request : requests) {
    tcp_dev->send(request);
    unix_dev->send(request);
    const Bytes over_unix = unix_dev->read_frame();
    EXPECT_FALSE(over_unix.empty());
    EXPECT_EQ(tcp_dev->read_frame(), over_unix);
  }
  EXPECT_TRUE(tcp_dev->nothing_pending());
  // Per handle the requests take 2 + 1 + 1 = 4 reports and the replies 2 + 5 + 1 = 8, since 300
  // bytes fill five. Two handles double that. The refused feature is not a bad frame.
  EXPECT_EQ(ctl_ok("stats " + serial), "frames=6 reports_in=8 reports_out=16 bad_frames=0\n");
}

// The hello must name a plugged device exactly; a report may follow it in the
// same segment.
TEST_F(HidsimTest, TcpHelloMustNameAPluggedDevice) {
  const std::string unplugged = unique_serial("P");
  start({"--serial", unique_serial("H"), "--serial", unplugged, "--tcp-port", "0"});
  ctl_ok("unplug " + unplugged);
  const std::uint16_t port = tcp_port_of(sim());
  Bytes junk_after_name = tcp_hello("dev0.sock");
  // Puts a byte behind the terminating zeros, so the name itself is right and only the padding is
  // wrong.
  junk_after_name[40] = 'x';
  struct Case {
    const char *what;
    Bytes hello;
    bool served;
  };
  // The name must be that of a device socket in service. Other names from the simulator's
  // directory, such as the info file or the control socket, must not be reachable this way.
  const Case cases[] = {
      {"plugged device", tcp_hello("dev0.sock"), true},
      {"unplugged device", tcp_hello("dev1.sock"), false},
      {"no such device", tcp_hello("dev7.sock"), false},
      {"info file, not the device", tcp_hello("dev0.info"), false},
      {"control socket", tcp_hello("control.sock"), false},
      {"empty name", tcp_hello(""), false},
      {"no terminator", Bytes(64, 'd'), false},
      {"bytes after the name", junk_after_name, false},
  };
  const Bytes request = reports_of(echo_frame({0x11})).front();
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    RawTcp connection(port);
    // Hello and report go out in one write, so the simulator must keep what follows the first 64
    // bytes and treat it as a report.
    Bytes first = test.hello;
    first.insert(first.end(), request.begin(), request.end());
    connection.send(first);
    const Bytes reply = connection.receive(64);
    if (test.served) {
      EXPECT_EQ(reply, request);
    } else {
      EXPECT_TRUE(reply.empty());
      // The refusal has to be a closed connection. An empty reply alone could also mean that the
      // wait ran out.
      EXPECT_TRUE(connection.closed());
    }
  }
}

// TCP may split and merge reports any way: both ends cut the stream into
// 64-byte reports again. The simulator gets the hello and a two-report
// request in odd pieces; a stand-in simulator sends the library two reports
// in odd pieces and checks what the library sends (hello, padded reports).
TEST_F(HidsimTest, TcpReportsSplitAcrossSegmentsAreReassembled) {
  auto in_pieces = [](const RawTcp &connection, const Bytes &bytes) {
    std::size_t offset = 0;
    // The first three sizes add up to 64, so they split the hello or the first report, and the
    // fourth is a whole report. A 192-byte stream then ends in pieces of 7 and 57. For a 128-byte
    // stream the rest is empty, which the size limit allows for.
    for (std::size_t size : {1u, 40u, 23u, 64u, 7u}) {
      size = std::min(size, bytes.size() - offset);
      connection.send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(offset + size)));
      offset += size;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    connection.send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end()));
  };
  const Bytes request = echo_frame(sequence(90, 3));
  {
    start({"--serial", unique_serial("J"), "--tcp-port", "0"});
    RawTcp connection(tcp_port_of(sim()));
    Bytes stream = tcp_hello("dev0.sock");
    for (const Bytes &report : reports_of(request))
      stream.insert(stream.end(), report.begin(), report.end());
    in_pieces(connection, stream);
    // The request is 98 bytes, so its echo is two padded reports, 128 bytes in all.
    EXPECT_EQ(connection.receive(128), joined(reports_of(request)));
  }

  const std::filesystem::path dir = sim().dir() + "/stand-in";
  std::filesystem::create_directory(dir);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so the system assigns one and getsockname below reads it back for the
  // port file.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
  std::ofstream(dir / "tcp-port") << ntohs(address.sin_port) << "\n";
  // Only the files that the library looks for are written: the port and one device record.
  // std::hex stays in effect for the stream, so both ids are written in hexadecimal.
  std::ofstream(dir / "dev0.info")
      << "vid=0x" << std::hex << kVid << "\npid=0x" << kPid << "\nrelease=0x0100\nserial=STANDIN\n";
  ScopedEnv sim_dir("HEXRA_SIM_DIR", dir.c_str());
  ScopedEnv transport("HEXRA_SIM_TRANSPORT", "tcp");
  // The open succeeds before accept4 is called, because the kernel completes the connection in the
  // listen queue. This works in one thread only as long as the library does not wait for an answer
  // to its hello.
  Handle dev(hid_open(kVid, kPid, L"STANDIN"));
  ASSERT_TRUE(dev) << narrow(hid_error(nullptr));
  RawTcp device(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ::close(listener);
  EXPECT_EQ(device.receive(64), tcp_hello("dev0.sock"));
  const Bytes short_report{0x00, 0xAB, 0xCD};  // report id 0, two bytes
  // The result counts what the caller passed, report id included, and not the 64 bytes that go
  // over the connection.
  ASSERT_EQ(hid_write(dev.get(), short_report.data(), short_report.size()), 3);
  Bytes padded(64, 0);
  padded[0] = 0xAB;
  padded[1] = 0xCD;
  EXPECT_EQ(device.receive(64), padded);

  // Sending happens in a second thread because of its pauses between pieces. The library is then
  // reading while a report is still incomplete and has to wait for the rest.
  std::thread writer([&] { in_pieces(device, joined(reports_of(request))); });
  EXPECT_EQ(dev.read_messages(2), reports_of(request));
  // The writer must be finished before the connection is shut down, or its last pieces could fail
  // to send.
  writer.join();
  ::shutdown(device.fd(), SHUT_RDWR);
  Bytes got;
  // With the peer gone and both reports consumed, the read reports an error and not a timeout.
  EXPECT_EQ(dev.read(got), -1);
}

}  // namespace
