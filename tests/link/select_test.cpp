// Device selection against simulated devices: each rule with the exact text it
// writes on standard error. Standard input is /dev/null here, so selection
// never reaches the prompt (see select_prompt_test for that).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using hexra::test::Simulator;
using hexra::test::unique_serial;

// Attaches simulated devices, runs the selection call and checks its result code, the serial it
// writes and its error text. A test builds a Simulator, prepares HEXRA_SERIAL, LC_ALL or a
// preference file, then calls detect(), which swaps descriptors 0 and 2 around the call and
// returns a Detection. The cases fix the order of precedence: HEXRA_SERIAL, then a lone device,
// then usb_serial.conf, then the file named by USB_SERIAL_CONF if the local one cannot be opened,
// and last a listing with failure. Environment, working directory and locale belong to the whole
// process, so the Selection fixture saves and resets them around each test.
constexpr uint32_t kFail = HEXRA_DETECT_FAILED;

// The serial stays empty unless the result is 0, so a test that compares only the serial also
// notices a failed selection.
struct Detection {
  uint32_t result = 0;
  std::string serial;     // what was written, as narrow text (ASCII serials)
  bool untouched = true;  // the destination still holds its fill pattern
  std::string err;        // everything written on standard error
};

// Needs a terminated string. The cast keeps only the low byte of a character, so the result is
// meaningful for ASCII alone.
std::string narrow(const wchar_t *text) {
  std::string out;
  for (; *text != L'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

// Runs selection with stderr captured and stdin on /dev/null.
Detection detect(uint32_t size = 52, bool null_destination = false) {
  // 64 wide characters of 4 bytes make 256 bytes, enough for the largest size a test passes, 255.
  // The '#' fill has no terminator and shows up any write.
  std::vector<wchar_t> buffer(64, L'#');
  const uint32_t capacity_bytes = static_cast<uint32_t>(buffer.size() * sizeof(wchar_t));
  EXPECT_LE(size, capacity_bytes);

  std::FILE *capture = std::tmpfile();
  const int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Text still buffered from before must go to the real standard error, or it would end up in the
  // capture.
  std::fflush(stderr);
  const int saved_err = dup(STDERR_FILENO);
  const int saved_in = dup(STDIN_FILENO);
  // Replacing the descriptor, not the stream, also catches text that bypasses stdio's stderr.
  dup2(fileno(capture), STDERR_FILENO);
  dup2(dev_null, STDIN_FILENO);

  Detection d;
  d.result = vorn_auto_detect_serial(null_destination ? nullptr : buffer.data(), size);

  // Flush before the descriptor is restored; anything still buffered would otherwise miss the
  // capture file.
  std::fflush(stderr);
  dup2(saved_err, STDERR_FILENO);
  dup2(saved_in, STDIN_FILENO);
  close(saved_err);
  close(saved_in);
  close(dev_null);
  // Reading /dev/null to its end sets the sticky end-of-file flag on stdin, which would outlast
  // the restored descriptor.
  std::clearerr(stdin);

  // The duplicated descriptor shares its file offset with the capture, so after the writes it
  // stands at the end of the text.
  std::rewind(capture);
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, capture)) > 0) d.err.append(chunk, n);
  std::fclose(capture);

  // Compares the whole buffer, not just the first `size` bytes, so a write beyond the stated size
  // clears the flag too.
  for (wchar_t c : buffer) d.untouched = d.untouched && c == L'#';
  // Only a successful call leaves a terminated string; after a failure the '#' fill would send
  // narrow() past the end of the buffer.
  if (d.result == 0) d.serial = narrow(buffer.data());
  return d;
}

// "serial=S,vid=0x....,pid=0x...." for pair `pair` of the id table.
std::string device(const std::string &serial, unsigned pair = 0) {
  // The formatted part takes 22 characters and a terminator when both ids have four hex digits.
  char ids[40];
  std::snprintf(ids, sizeof ids, ",vid=0x%04X,pid=0x%04X", hexra_usb_ids[pair][0],
                hexra_usb_ids[pair][1]);
  return "serial=" + serial + ids;
}

// Numbers start at 1: for A1 and B1 the text is "2 Hexra HSMs detected:", then "  [1] A1" and "
// [2] B1", each line indented by two spaces.
std::string listing(const std::vector<std::string> &serials) {
  std::string out = std::to_string(serials.size()) + " Hexra HSMs detected:\n";
  for (size_t i = 0; i < serials.size(); ++i) {
    out += "  [" + std::to_string(i + 1) + "] " + serials[i] + "\n";
  }
  return out;
}

// Follows listing() in the expected text wherever several devices are attached and nothing picks
// one of them.
const std::string kAddOne =
    "Add one of the serials above to usb_serial.conf as a non-comment line; the first "
    "connected entry is used.\n";

// Each test runs in an empty working directory with the selection variables
// unset and the C locale.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"HEXRA_SERIAL", "USB_SERIAL_CONF", "LC_ALL"}) {
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid after it.
      if (const char *value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    // LC_ALL overrides LANG and the other LC_ variables, so the locale of the user running the
    // tests has no influence.
    setenv("LC_ALL", "C", 1);
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/hexra-select-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Taken before the change of directory, so that TearDown can go back.
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before it is deleted; otherwise the process would be left in one that no
    // longer exists.
    fs::current_path(previous_);
    fs::remove_all(dir_);
    // Unset first, then restore: a variable that a test set but that was absent before must not
    // leak into the next test.
    for (const char *name : {"HEXRA_SERIAL", "USB_SERIAL_CONF", "LC_ALL"}) unsetenv(name);
    for (const auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::setlocale(LC_ALL, "C");
  }

  std::string write(const std::string &name, const std::string &content) const {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. An existing file is truncated, and binary mode keeps CR bytes
    // as given.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;

 private:
  fs::path previous_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Selection, BadArgumentsFailSilently) {
  const std::string a = unique_serial("A");
  // A usable device is attached, so the failure can only come from the arguments.
  Simulator sim({"--serial", a});
  for (const Detection &d : {detect(52, true), detect(0)}) {
    EXPECT_EQ(d.result, kFail);
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(d.untouched);
  }
}

TEST_F(Selection, NoDeviceListsEveryIdPairTried) {
  Simulator sim({});
  std::string expected = "No Hexra HSM detected (tried";
  for (uint32_t i = 0; i < hexra_usb_id_count; ++i) {
    char pair[16];
    std::snprintf(pair, sizeof pair, " %04X:%04X", hexra_usb_ids[i][0], hexra_usb_ids[i][1]);
    expected += pair;
  }
  expected += "). Check the device is plugged in and accessible.\n";
  const Detection d = detect();
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err, expected);
  // The expected text above is built from the table itself and would follow a change in it; this
  // pins the number of pairs.
  ASSERT_EQ(hexra_usb_id_count, 4u);
}

TEST_F(Selection, UnpluggedDeviceIsNotSeen) {
  const std::string a = unique_serial("A");
  Simulator sim({"--serial", a});
  // Shows that the device was visible first, so the later failure is due to the unplugging.
  EXPECT_EQ(detect().serial, a);
  ASSERT_EQ(sim.ctl("unplug " + a).exit_code, 0);
  const Detection d = detect();
  EXPECT_EQ(d.result, kFail);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(d.err.rfind("No Hexra HSM detected (tried", 0), 0u) << d.err;
}

TEST_F(Selection, EveryIdPairIsEnumerated) {
  for (unsigned pair = 0; pair < hexra_usb_id_count; ++pair) {
    const std::string a = unique_serial("P");
    // A fresh simulator for each pair holds just this one device, so it can be found by no other
    // pair.
    Simulator sim({"--device", device(a, pair)});
    const Detection d = detect();
    EXPECT_EQ(d.serial, a) << "pair " << pair << ": " << d.err;
  }
}

TEST_F(Selection, SingleDevice) {
  const std::string a = unique_serial("A");
  Simulator sim({"--serial", a});
  // A preference file naming something else is not read with one device.
  write("usb_serial.conf", "OTHER\n");
  const Detection d = detect();
  EXPECT_EQ(d.result, 0u);
  EXPECT_EQ(d.serial, a);
  EXPECT_EQ(d.err, "Auto-detected USB serial: " + a + "\n");
}

TEST_F(Selection, SingleDeviceWithoutSerial) {
  Simulator sim({"--device", "noserial,name=X"});
  const Detection d = detect();
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err, "Auto-detect: the connected device reports no serial.\n");
  EXPECT_TRUE(d.untouched);
}

// 12 characters need 13 wide characters of 4 bytes: 52 bytes.
TEST_F(Selection, DestinationSizeDecidesWhetherASerialFits) {
  const std::string a = unique_serial("ABCD");
  ASSERT_EQ(a.size(), 12u);
  Simulator sim({"--serial", a});
  // The size is in bytes and need not be a multiple of 4. 53 holds 13 whole characters and fits;
  // 51 holds only 12, and 48 holds the 12 characters without their terminator.
  struct {
    uint32_t size;
    bool fits;
  } const cases[] = {{52, true},  {53, true}, {255, true}, {51, false},
                     {48, false}, {4, false}, {1, false}};
  for (const auto &c : cases) {
    const Detection d = detect(c.size);
    if (c.fits) {
      EXPECT_EQ(d.result, 0u) << c.size;
      EXPECT_EQ(d.serial, a) << c.size;
    } else {
      EXPECT_EQ(d.result, kFail) << c.size;
      EXPECT_EQ(d.err, "Auto-detect: destination buffer too small for serial.\n") << c.size;
      EXPECT_TRUE(d.untouched) << c.size;
    }
  }
}

TEST_F(Selection, HexraSerialBindsOnlyTheNamedDevice) {
  const std::string a = unique_serial("A");
  const std::string b = unique_serial("B");
  // Differs from an attached serial only in the case of its first letter, so a comparison that
  // ignores case would wrongly bind it.
  std::string lower = a;
  lower[0] = 'a';
  struct {
    const char *what;
    std::vector<std::string> attached;
    std::string named;
    std::optional<std::string> chosen;
    std::string err;
  } const cases[] = {
      {"second of two", {a, b}, b, b, "Bound HEXRA_SERIAL: " + b + "\n"},
      {"first of two", {a, b}, a, a, "Bound HEXRA_SERIAL: " + a + "\n"},
      {"not attached, another one is",
       {a},
       b,
       std::nullopt,
       "HEXRA_SERIAL names " + b +
           ", which is not among the 1 connected device(s). Refusing to bind a different one.\n"},
      {"case differs",
       {a, b},
       lower,
       std::nullopt,
       "HEXRA_SERIAL names " + lower +
           ", which is not among the 2 connected device(s). Refusing to bind a different one.\n"},
      {"not text of the locale",
       {a},
       "\xFF" + a,
       std::nullopt,
       "HEXRA_SERIAL is not a usable serial: \xFF" + a + "\n"},
      {"empty is as if unset", {a}, "", a, "Auto-detected USB serial: " + a + "\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args;
    for (const std::string &s : c.attached) args.insert(args.end(), {"--serial", s});
    // Built anew for each case, because the set of attached devices differs.
    Simulator sim(args);
    setenv("HEXRA_SERIAL", c.named.c_str(), 1);
    const Detection d = detect();
    EXPECT_EQ(d.err, c.err) << c.what;
    if (c.chosen) {
      EXPECT_EQ(d.result, 0u) << c.what;
      EXPECT_EQ(d.serial, *c.chosen) << c.what;
    } else {
      EXPECT_EQ(d.result, kFail) << c.what;
      EXPECT_TRUE(d.untouched) << c.what;
    }
  }
}

TEST_F(Selection, HexraSerialComesBeforeThePreferenceFile) {
  const std::string a = unique_serial("A");
  const std::string b = unique_serial("B");
  Simulator sim({"--serial", a, "--serial", b});
  // The file names a and the variable names b; both are attached, so the serial chosen tells which
  // source was used.
  write("usb_serial.conf", a + "\n");
  setenv("HEXRA_SERIAL", b.c_str(), 1);
  EXPECT_EQ(detect().serial, b);
}

TEST_F(Selection, HexraSerialTooLongForDestination) {
  const std::string a = unique_serial("ABCD");
  Simulator sim({"--serial", a});
  setenv("HEXRA_SERIAL", a.c_str(), 1);
  // 48 bytes hold the 12 characters but no terminator. The message names HEXRA_SERIAL, unlike the
  // one for a lone device.
  const Detection d = detect(48);
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err, "Auto-detect: destination buffer too small for HEXRA_SERIAL.\n");
}

// The serial is taken in the encoding of the user's locale.
TEST_F(Selection, HexraSerialFollowsTheLocale) {
  const std::string a = "\xC3\x84" + unique_serial("");  // Ä and 8 characters
  // With a second device attached, a result of 0 cannot come from the lone-device rule.
  Simulator sim({"--serial", a, "--serial", unique_serial("B")});
  setenv("HEXRA_SERIAL", a.c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  Detection d = detect();
  EXPECT_EQ(d.result, 0u) << d.err;
  // The serial field is not compared, because narrow() cannot represent the Ä; the error text
  // shows which device was bound.
  EXPECT_EQ(d.err, "Bound HEXRA_SERIAL: " + a + "\n");

  // The same bytes are now not valid text, so the call must take the locale from the environment
  // each time it runs.
  setenv("LC_ALL", "C", 1);
  d = detect();
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err, "HEXRA_SERIAL is not a usable serial: " + a + "\n");
}

// Two devices on different id pairs: a is first in the device list.
class PreferenceFile : public Selection {
 protected:
  void SetUp() override {
    Selection::SetUp();
    // The optional delays the simulator until the base SetUp has prepared the directory and the
    // environment.
    sim_.emplace(std::vector<std::string>{"--device", device(a_, 0), "--device", device(b_, 1)});
  }
  void TearDown() override {
    // Undone in reverse order: the simulator goes before the directory and the environment are
    // reset.
    sim_.reset();
    Selection::TearDown();
  }
  const std::string a_ = unique_serial("A");
  const std::string b_ = unique_serial("B");
  std::optional<Simulator> sim_;
};

TEST_F(PreferenceFile, FirstEntryNamingAConnectedDeviceWins) {
  const std::string matched = "Matched usb_serial.conf preferred serial: ";
  struct {
    const char *what;
    std::string file;
    std::string chosen;
  } const cases[] = {
      {"comment, auto, second device", "# my HSMs\nauto\n" + b_ + "\n", b_},
      {"absent serial first, then the first device", "ABSENT\n" + a_ + "\n", a_},
      {"file order beats device order", b_ + "\n" + a_ + "\n", b_},
      {"surrounding blanks and CR", "  \t" + b_ + "  \r\n", b_},
      {"long line skipped", std::string(70, 'x') + "\n" + b_ + "\n", b_},
  };
  for (const auto &c : cases) {
    // Overwrites the file of the previous case, so only the current entries count.
    write("usb_serial.conf", c.file);
    const Detection d = detect();
    EXPECT_EQ(d.result, 0u) << c.what;
    EXPECT_EQ(d.serial, c.chosen) << c.what;
    EXPECT_EQ(d.err, matched + c.chosen + "\n") << c.what;
  }
}

TEST_F(PreferenceFile, NoMatchListsTheEntriesTriedAndTheDevices) {
  // Only X1 and X2 count as tried. The comment, the blank line, AUTO (matched whatever its case)
  // and the 70-character line are left out of both the number and the names.
  write("usb_serial.conf", "# none of these\nX1\n\nAUTO\n" + std::string(70, 'x') + "\nX2\n");
  const Detection d = detect();
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err, "No usb_serial.conf entry matches a connected device. Tried 2: X1 X2\n" +
                       listing({a_, b_}) + kAddOne);
}

TEST_F(PreferenceFile, NoEntriesOrNoFileGoStraightToTheList) {
  // The case without a file must come first, since the second one leaves a file behind.
  for (const char *content : {static_cast<const char *>(nullptr), "# only a comment\nauto\n"}) {
    if (content != nullptr) write("usb_serial.conf", content);
    const Detection d = detect();
    EXPECT_EQ(d.result, kFail);
    EXPECT_EQ(d.err, listing({a_, b_}) + kAddOne) << (content ? content : "no file");
  }
}

TEST_F(PreferenceFile, MatchedSerialTooLongForDestination) {
  write("usb_serial.conf", b_ + "\n");
  // Room for the characters but not the terminator: 9 characters give 36 bytes where 40 are
  // needed.
  const Detection d = detect(static_cast<uint32_t>(b_.size() * sizeof(wchar_t)));
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err, "Auto-detect: destination buffer too small for matched serial.\n");
  EXPECT_TRUE(d.untouched);
}

TEST_F(PreferenceFile, VariableIsTheSourceOnlyWhenTheLocalFileCannotBeOpened) {
  const std::string elsewhere = write("elsewhere.conf", b_ + "\n");
  // Names the other device, so following the symbolic link would choose a_ and show up as a wrong
  // serial.
  const std::string linked = write("linked.conf", a_ + "\n");
  setenv("USB_SERIAL_CONF", elsewhere.c_str(), 1);

  // No local file, a symbolic link (not followed, even to a good file), and a
  // socket that nobody can open: the variable's file decides.
  using Make = void (*)(const fs::path &local, const std::string &link_target);
  struct {
    const char *what;
    Make make;
  } const unopenable[] = {
      {"no local file", [](const fs::path &, const std::string &) {}},
      {"symbolic link",
       [](const fs::path &local, const std::string &target) { fs::create_symlink(target, local); }},
      {"socket",
       [](const fs::path &local, const std::string &) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", local.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
         // Closing the socket leaves its name in the directory, so detect() still meets it.
         close(s);
       }},
  };
  const fs::path local = dir_ / "usb_serial.conf";
  for (const auto &c : unopenable) {
    c.make(local, linked);
    const Detection d = detect();
    EXPECT_EQ(d.serial, b_) << c.what << ": " << d.err;
    // Removes a link itself, not its target, and does no harm when the case created nothing.
    fs::remove(local);
  }

  if (geteuid() != 0) {  // root reads a file without permissions anyway
    write("usb_serial.conf", a_ + "\n");
    fs::permissions(local, fs::perms::none);
    EXPECT_EQ(detect().serial, b_) << "unreadable local file";
    fs::remove(local);
  }

  // A local file that opens is the source, even when nothing in it matches.
  write("usb_serial.conf", "X1\n");
  // USB_SERIAL_CONF still names a file that would match b_, so the failure proves there is no
  // fallback from a local file that opened.
  const Detection d = detect();
  EXPECT_EQ(d.result, kFail);
  EXPECT_EQ(d.err.rfind("No usb_serial.conf entry matches a connected device. Tried 1: X1\n", 0),
            0u)
      << d.err;

  // The variable's path is not followed through a symbolic link either.
  fs::remove(local);
  const fs::path via_link = dir_ / "via-link.conf";
  fs::create_symlink(elsewhere, via_link);
  setenv("USB_SERIAL_CONF", via_link.c_str(), 1);
  // With neither source readable, the result is the same as with no preference file.
  EXPECT_EQ(detect().err, listing({a_, b_}) + kAddOne);
}

TEST_F(Selection, DevicesWithoutSerialAreListedAsSuch) {
  const std::string a = unique_serial("A");
  Simulator sim({"--serial", a, "--device", "noserial,name=X"});
  const Detection d = detect();
  EXPECT_EQ(d.result, kFail);
  // The device without serial enumerates with the default pair, after a.
  EXPECT_EQ(d.err, listing({a, "(no serial)"}) + kAddOne);
}

TEST_F(Selection, SecondNameRunsTheSameSelection) {
  const std::string a = unique_serial("A");
  Simulator sim({"--serial", a});
  // 13 wide characters, 52 bytes as in detect(). The zero fill keeps narrow() within bounds even
  // if nothing is written.
  wchar_t destination[13] = {};
  EXPECT_EQ(read_serial(destination, sizeof destination), 0u);
  EXPECT_EQ(narrow(destination), a);
  EXPECT_EQ(read_serial(nullptr, 52), kFail);
}

}  // namespace
