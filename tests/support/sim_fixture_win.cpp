// The simulator from a Windows program under wine: the Linux hexra-sim is
// started through CreateProcessW by its wine path (Z:\...), always with
// `--tcp-port 0`, and reached over TCP only. Wine gives no usable process
// handle or exit code for a Linux program, so the fixture goes by what the
// simulator publishes: it is ready once DIR/control-tcp-port names a port
// where `ping` answers, and stopped once `quit` was answered and its files
// are gone. The simulator's standard error goes to DIR/fixture-stderr.log,
// shown when it fails to start or stop.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/device_file.h"
#include "common/tcp_wire.h"
#include "control_client.h"
#include "sim_fixture.h"
#include "sim_fixture_platform.h"

namespace hexra::test {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr std::string_view kDrive = "Z:";
constexpr const char *kLogName = "fixture-stderr.log";

// Wine's drive Z: is the Linux root.
std::string wine_path(const std::string &linux_path) {
  std::string path = std::string(kDrive) + linux_path;
  for (char &c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string linux_path(const std::string &wine) {
  std::string path = wine.substr(kDrive.size());
  for (char &c : path)
    if (c == '\\') c = '/';
  return path;
}

std::wstring wide(const std::string &text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument as the command-line parser of the started program reads it back.
std::wstring quoted(const std::wstring &arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::uint16_t> control_port(const std::string &dir) {
  return sim::parse_tcp_port_file(read_all(dir + "\\" + std::string(sim::kControlTcpPortFileName)));
}

// A handle the started program inherits.
HANDLE inheritable(const wchar_t *path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

namespace detail {

unsigned current_process_id() { return static_cast<unsigned>(GetCurrentProcessId()); }

// Under the Linux /tmp, where the Linux simulator finds it by the same name.
std::string make_sim_dir() {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "hexra-sim-w%lX-%X-%llX", GetCurrentProcessId(), counter++,
                  static_cast<unsigned long long>(GetTickCount64()));
    const std::string dir = wine_path("/tmp/") + name;
    if (CreateDirectoryW(wide(dir).c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a directory under " + wine_path("/tmp"));
}

}  // namespace detail

void Simulator::start() {
  std::wstring command_line = quoted(wide(wine_path(simulator_binary())));
  for (const std::string &word : serve_arguments(linux_path(dir_), true)) {
    command_line += L" " + quoted(wide(word));
  }
  const std::string log = dir_ + "\\" + kLogName;
  HANDLE input = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE output = inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  HANDLE errors = inheritable(wide(log).c_str(), FILE_APPEND_DATA, OPEN_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  for (HANDLE h : {input, output, errors})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!created) {
    throw std::runtime_error("CreateProcessW " + wine_path(simulator_binary()) + " failed (" +
                             std::to_string(error) + ")");
  }
  // Neither handle tells anything about a Linux program.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  for (;;) {
    if (std::optional<std::uint16_t> port = control_port(dir_)) {
      std::string ignored;
      std::optional<sim::ControlReply> reply = sim::send_control_tcp(*port, "ping", ignored);
      if (reply && reply->ok) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("hexra-sim on " + dir_ + " not ready within 20 s; its stderr:\n" +
                               read_all(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_ = static_cast<std::intptr_t>(process.dwProcessId);
}

int Simulator::stop() {
  if (process_ < 0) {
    return exit_code_;
  }
  process_ = -1;
  const CtlResult quit = ctl("quit");
  // The simulator withdraws its port files and then its control socket last.
  const std::string_view files[] = {sim::kTcpPortFileName, sim::kControlTcpPortFileName,
                                    sim::kControlSocketName};
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  bool gone = false;
  while (quit.exit_code == 0 && !gone && std::chrono::steady_clock::now() < deadline) {
    gone = true;
    for (std::string_view name : files) gone = gone && !exists(dir_ + "\\" + std::string(name));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!gone) {
    std::fprintf(stderr, "hexra-sim on %s did not stop (quit: %d %s); its stderr:\n%s\n",
                 dir_.c_str(), quit.exit_code, quit.output.c_str(),
                 read_all(dir_ + "\\" + kLogName).c_str());
  }
  exit_code_ = gone ? 0 : 1;
  return exit_code_;
}

CtlResult Simulator::ctl(const std::string &command) const {
  std::string line;
  std::istringstream words(command);
  for (std::string word; words >> word;) line += (line.empty() ? "" : " ") + word;
  std::string error;
  std::optional<sim::ControlReply> reply;
  if (std::optional<std::uint16_t> port = control_port(dir_)) {
    reply = sim::send_control_tcp(*port, line, error);
  } else {
    error = "no port in " + dir_ + "\\" + std::string(sim::kControlTcpPortFileName);
  }
  const sim::CtlOutcome outcome = sim::ctl_outcome(reply, error);
  return {outcome.exit_code, outcome.out + outcome.err};
}

}  // namespace hexra::test
