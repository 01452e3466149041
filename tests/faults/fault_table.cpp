#include "fault_table.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "key_value.h"

namespace hexra::faults {

namespace {

using Clock = std::chrono::steady_clock;

Millis since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// Read timeouts a case may wait out: a cut or held reply costs one per
// attempt (a client may try once more on a fresh connection); noise whose
// status byte happens to be 0 costs one.
unsigned timeouts_allowed(FaultKind kind) {
  switch (kind) {
    case FaultKind::Unplug: return 0;
    case FaultKind::Garbage: return 1;
    case FaultKind::Short:
    case FaultKind::Delay: return 3;
  }
  return 0;
}

}  // namespace

std::string Fault::label() const {
  switch (kind) {
    case FaultKind::Unplug: return "unplug after report " + std::to_string(step);
    case FaultKind::Short: return "reply " + std::to_string(step) + " cut short";
    case FaultKind::Garbage: return "reply " + std::to_string(step) + " garbage";
    case FaultKind::Delay: return "replies held " + std::to_string(kHeldReply.count()) + " ms";
  }
  return {};
}

void cap_read_waits() {
  ::setenv("HEXRA_SIM_READ_TIMEOUT_MS", std::to_string(kReadTimeout.count()).c_str(), 1);
}

// One control command over the control socket itself (a table runs
// thousands; starting `hexra-sim ctl` for each would dominate its time).
// Returns the output without its last line `ok`.
void uncap_read_waits() { ::unsetenv("HEXRA_SIM_READ_TIMEOUT_MS"); }

std::string FaultTable::ctl(const std::string &command) const {
  const std::string path = sim_.dir() + "/control.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(),
              std::min(path.size() + 1, sizeof address.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  std::string reply;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
      ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(command.size())) {
    std::array<char, 65536> buffer;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) reply.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  const bool ok =
      reply == "ok\n" || reply.ends_with("\nok\n") || reply == "ok" || reply.ends_with("\nok");
  EXPECT_TRUE(ok) << command << ": " << reply;
  return ok ? reply.substr(0, reply.rfind("ok")) : std::string{};
}

bool FaultTable::plugged() const {
  const std::string list = ctl("list");
  const std::size_t line = list.find(serial_ + " ");
  return line != std::string::npos &&
         list.substr(line, list.find('\n', line) - line).ends_with(" plugged");
}

Footprint FaultTable::counters() const {
  const std::string out = ctl("stats " + serial_);
  auto value = [&](const std::string &key) { return static_cast<unsigned>(test::field(out, key)); };
  return {value("reports_in") + value("reports_out"), value("frames"), Millis(0)};
}

Footprint FaultTable::measure(const Operation &op) {
  if (op.prepare) op.prepare();
  const Footprint before = counters();
  const Clock::time_point start = Clock::now();
  const Outcome outcome = op.run();
  Footprint f = counters();
  f.took = since(start);
  f.reports -= before.reports;
  f.frames -= before.frames;
  EXPECT_TRUE(outcome.ok) << op.name << " clean: " << outcome.what;
  std::printf("faults: %-20s | %-28s | %-24s | %5lld ms (%u frames, %u reports)\n", op.name.c_str(),
              "clean", outcome.what.c_str(), static_cast<long long>(f.took.count()), f.frames,
              f.reports);
  return f;
}

std::vector<Fault> FaultTable::quick_faults(const Footprint &clean) const {
  std::vector<Fault> faults;
  for (unsigned k = 0; k < clean.reports; ++k) faults.push_back({FaultKind::Unplug, k});
  for (unsigned j = 0; j < clean.frames; ++j) faults.push_back({FaultKind::Garbage, j});
  return faults;
}

std::vector<Fault> FaultTable::slow_faults(const Footprint &clean) const {
  std::vector<Fault> faults;
  for (unsigned j = 0; j < clean.frames; ++j) faults.push_back({FaultKind::Short, j});
  faults.push_back({FaultKind::Delay, 0});
  return faults;
}

void FaultTable::run_case(const Operation &op, const Footprint &clean, const Fault &fault) {
  SCOPED_TRACE(op.name + ", " + fault.label());
  const std::string step = std::to_string(fault.step);
  if (op.prepare) op.prepare();
  switch (fault.kind) {
    case FaultKind::Unplug: ctl("unplug-after " + serial_ + " " + step); break;
    // Six bytes: the reply stops before its status byte.
    case FaultKind::Short: ctl("short-after " + serial_ + " " + step + " 6"); break;
    case FaultKind::Garbage: ctl("garbage-after " + serial_ + " " + step); break;
    case FaultKind::Delay:
      ctl("delay " + serial_ + " " + std::to_string(kHeldReply.count()));
      break;
  }
  const unsigned frames = counters().frames;
  const Clock::time_point start = Clock::now();
  const Outcome outcome = op.run();
  const Millis took = since(start);

  if (fault.kind == FaultKind::Delay) {
    ctl("delay " + serial_ + " 0");
    // Held replies still go out on whatever connection asked, up to a hold
    // after the last request: let them arrive before the client goes on (one
    // arriving in the middle of a later exchange would pass for its reply).
    std::this_thread::sleep_for(kHeldReply + Millis(100));
  }
  const bool was_plugged = plugged();
  if (!was_plugged) ctl("replug " + serial_);
  if (fault.kind == FaultKind::Unplug) {
    EXPECT_FALSE(was_plugged) << "the unplug did not come";
  } else {
    EXPECT_TRUE(was_plugged);
    EXPECT_GT(counters().frames - frames, fault.step) << "the fault's frame never came";
  }

  const Millis bound = 2 * clean.took + timeouts_allowed(fault.kind) * kReadTimeout + Millis(2000);
  EXPECT_TRUE(op.allowed(outcome, fault)) << "outcome " << outcome.what;
  EXPECT_LE(took, bound);

  if (op.recover) op.recover(fault);
  const Outcome again = op.run();
  EXPECT_TRUE(again.ok) << "after the fault: " << again.what;
  std::printf("faults: %-20s | %-28s | %-24s | %5lld ms | then %s\n", op.name.c_str(),
              fault.label().c_str(), outcome.what.c_str(), static_cast<long long>(took.count()),
              again.what.c_str());
  std::fflush(stdout);
}

}  // namespace hexra::faults
