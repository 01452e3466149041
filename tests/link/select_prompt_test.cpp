// The interactive choice of device selection, driven through a pseudo-terminal:
// hexra-detect runs selection with the terminal as its standard input and
// error, and the test answers at each prompt.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using hexra::test::Simulator;
using hexra::test::unique_serial;

constexpr char kEndOfInput[] = "\x04";  // the terminal's end-of-file character

// hexra-detect on the slave side of a new pseudo-terminal.
class Terminal {
 public:
  explicit Terminal(uint32_t destination_bytes) {
    // Built before the fork, so the child has nothing left to do but exec.
    const std::string size = std::to_string(destination_bytes);
    // Returns in both processes. In the child, the terminal is standard input, output and error
    // alike, which is why the result line on standard output also ends up in seen_.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl(HEXRA_DETECT, HEXRA_DETECT, size.c_str(), static_cast<char *>(nullptr));
      // Reached only if exec fails. _exit leaves without running the exit handlers or flushing the
      // buffers copied from the test process, and finish() then returns 127.
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      // Ends a program that is still waiting at a prompt, for example after an expected text did
      // not come.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Waits for `text` after what was matched before; false on timeout or end.
  bool expect(const std::string &text) {
    // One deadline for the whole call: output that keeps trickling in does not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Searches what has already arrived before reading more, since one read may bring several
      // texts. Moving the mark behind each match means that a repeated prompt has to be written
      // again to match again. Text in between, such as the terminal's echo of the typed answer, is
      // passed over.
      const size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (!read_some(end)) return false;
    }
  }

  void send(const std::string &line) {
    // The end-of-file character goes out without a newline: typed on an empty line it makes the
    // program's read return nothing, which counts as end of input.
    const std::string bytes = line == kEndOfInput ? line : line + "\n";
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads to the end and returns the program's exit code, or -1.
  int finish() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The output is drained before waitpid, because a program blocked on a full terminal buffer
    // would never exit.
    while (read_some(end)) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything after the last match (line ends as the program wrote them).
  std::string rest() const { return seen_.substr(mark_); }
  const std::string &all() const { return seen_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Must come before poll, which takes a negative timeout as waiting without limit.
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[512];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has gone
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') seen_ += buffer[i];  // the terminal adds CR before LF
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
  size_t mark_ = 0;
};

struct Step {
  std::string expect;  // text the program writes next
  std::string answer;  // then typed, with a newline (kEndOfInput: end of input)
};

class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    // hexra-detect inherits this environment, so settings of whoever runs the tests must not reach
    // it.
    for (const char *name : {"HEXRA_SERIAL", "USB_SERIAL_CONF"}) unsetenv(name);
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/hexra-prompt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);  // no usb_serial.conf here
  }
  void TearDown() override {
    // The process has to leave the directory before it is removed; otherwise its working directory
    // would no longer exist and the next SetUp could not read it.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // Runs the dialogue; returns the line hexra-detect printed on standard output.
  std::string converse(const std::vector<Step> &steps, uint32_t destination_bytes = 52) {
    Terminal terminal(destination_bytes);
    EXPECT_TRUE(terminal.started());
    for (const Step &step : steps) {
      // Failures are recorded with ADD_FAILURE because ASSERT macros cannot be used in a function
      // that returns a string. The early return destroys the terminal, which ends the program.
      if (!terminal.expect(step.expect)) {
        ADD_FAILURE() << "missing: " << step.expect << "\nseen: " << terminal.all();
        return {};
      }
      // An empty answer types nothing, so a step can just check a message.
      if (!step.answer.empty()) terminal.send(step.answer);
    }
    const int code = terminal.finish();
    const std::string tail = terminal.rest();
    const size_t at = tail.find("result=");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no result line; seen: " << terminal.all();
      return {};
    }
    // Nine characters, including the blank after the 0, so only a result of exactly 0 counts as
    // success. That must go with exit code 0, and any other result with 1.
    EXPECT_EQ(code, tail.compare(at, 9, "result=0 ") == 0 ? 0 : 1);
    // Runs to the end of the output, so anything printed after the result line makes the callers'
    // comparison fail.
    return tail.substr(at);
  }

  const std::string a_ = unique_serial("A");
  const std::string b_ = unique_serial("B");
  fs::path dir_;
  fs::path previous_;
};

const std::string kPrompt2 = "Select [1-2] (q to abort): ";
// What a failed selection prints: the largest unsigned 32-bit value and no serial.
const std::string kFailed = "result=4294967295 serial=\n";

TEST_F(Prompt, InvalidChoiceAsksAgainThenSelects) {
  Simulator sim({"--serial", a_, "--serial", b_});
  // Joined with the prompt into one expected text, so nothing may stand between the list and the
  // question. The answers then try a number above the range, one below it and a word before a
  // valid choice.
  const std::string listing = "2 Hexra HSMs detected:\n  [1] " + a_ + "\n  [2] " + b_ + "\n";
  EXPECT_EQ(converse({
                {listing + kPrompt2, "3"},
                {"Invalid input.\n" + kPrompt2, "0"},
                {"Invalid input.\n" + kPrompt2, "two"},
                {"Invalid input.\n" + kPrompt2, "2"},
                {"Selected: " + b_ + "\n", ""},
            }),
            "result=0 serial=" + b_ + "\n");
}

TEST_F(Prompt, NumberIsReadFromTheStartOfTheLine) {
  Simulator sim({"--serial", a_, "--serial", b_});
  // Leading blanks are skipped and the text after the number is ignored, so this line selects
  // device 1.
  EXPECT_EQ(converse({{kPrompt2, "  1 is the one"}, {"Selected: " + a_ + "\n", ""}}),
            "result=0 serial=" + a_ + "\n");
}

TEST_F(Prompt, QuitOrEndOfInputFails) {
  Simulator sim({"--serial", a_, "--serial", b_});
  // Upper case and longer words quit too, as does the end of the input, whether at the first
  // prompt or after a refused answer.
  struct {
    const char *what;
    std::vector<Step> steps;
  } const cases[] = {
      {"Q", {{kPrompt2, "Q"}}},
      {"q with more text", {{kPrompt2, "quit"}}},
      {"end of input", {{kPrompt2, kEndOfInput}}},
      {"end of input after a wrong answer",
       {{kPrompt2, "9"}, {"Invalid input.\n" + kPrompt2, kEndOfInput}}},
  };
  for (const auto &c : cases) {
    const std::string out = converse(c.steps);
    EXPECT_EQ(out, kFailed) << c.what;
  }
}

TEST_F(Prompt, DeviceWithoutSerialCannotBePicked) {
  // The device without a serial still gets a number in the list, but choosing it brings a message
  // of its own and a new prompt instead of ending the selection.
  Simulator sim({"--serial", a_, "--device", "noserial,name=X"});
  EXPECT_EQ(converse({
                {"  [2] (no serial)\n" + kPrompt2, "2"},
                {"That device reports no serial; pick another.\n" + kPrompt2, "1"},
                {"Selected: " + a_ + "\n", ""},
            }),
            "result=0 serial=" + a_ + "\n");
}

TEST_F(Prompt, ChosenSerialMustFitTheDestination) {
  const std::string a = unique_serial("ABCD");
  const std::string b = unique_serial("BCDE");
  // The choice itself is valid here. It is the destination of 48 bytes, against the usual 52, that
  // turns it into a failure, and the program ends without asking again.
  Simulator sim({"--serial", a, "--serial", b});
  EXPECT_EQ(
      converse({{kPrompt2, "1"}, {"Selected serial too long for destination buffer.\n", ""}}, 48),
      kFailed);
}

}  // namespace
