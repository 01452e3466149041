// hexra-host-demo: drives tolk_ostrel_host as a browser would (framed JSON on
// its standard input and output) against a simulated HSM, then checks every
// answer independently with OpenSSL and prints a short report.
//
//   hexra-host-demo --host PATH --sim PATH --dir DIR --serial S --pin-file FILE
//                   [--chain-out FILE]
//   hexra-host-demo --help
// Exit codes: 0 everything verified, 1 a step or a verification failed, 2 usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "verify.h"

using Json = nlohmann::ordered_json;
using namespace hexra::demo;
using Clock = std::chrono::steady_clock;

namespace {

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, so
// the buffer has one character more than the text and the resize drops it. A 32-byte digest gets 4
// * 11 + 1 = 45 characters and ends up as 44.
std::string b64(View data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three and
// one byte has to go for each trailing '='. A 44-character text with one '=' decodes to 33 bytes
// and is cut to 32. Input it rejects comes back as an empty vector, which the later size checks
// and signature checks refuse.
Bytes unb64(const std::string &text) {
  Bytes out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (text.size() >= 1 && text.end()[-1] == '=') --len;
  if (text.size() >= 2 && text.end()[-2] == '=') --len;
  out.resize(len);
  return out;
}

// Owns the child process and this side's two pipe ends. Requests go strictly one at a time, since
// request() blocks until the reply is in. finish() closes the pipes and reaps the child, so it is
// called once, after the last request.
class Host {
 public:
  Host(const std::string &path, const std::string &log_path) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of every program started later, the simulator
    // commands included. A stray copy of the write end would keep the host from seeing end of
    // input. The copies dup2 makes on 0, 1 and 2 do not inherit the flag, so they survive execl.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(log, 2);
      execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
      // Reached only when execl failed. _exit leaves the stdio buffers copied from the parent
      // unflushed, so no report text is printed twice.
      _exit(127);
    }
    // The parent must drop the child's ends: with its own copy of out[1] open, read() would never
    // report end of file after the host died, and read_all() would hang.
    close(in[0]);
    close(out[1]);
    close(log);
    in_ = in[1];
    out_ = out[0];
  }
  Json request(const Json &req) {
    const std::string body = req.dump();
    // The frame is a 4-byte length in native byte order, counting only the JSON bytes, followed by
    // the JSON itself. The reply is framed the same way.
    const auto n = static_cast<std::uint32_t>(body.size());
    if (write(in_, &n, 4) != 4 ||
        write(in_, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      throw std::runtime_error("host is gone");
    }
    std::uint32_t len = 0;
    read_all(&len, 4);
    std::string reply(len, '\0');
    read_all(reply.data(), len);
    return Json::parse(reply);
  }
  int finish() {
    // Closing the host's input is its signal to stop, so it must come before waitpid, which would
    // otherwise wait for a host that is still waiting for requests.
    close(in_);
    int st = 0;
    waitpid(pid_, &st, 0);
    close(out_);
    // Follows the shell convention: a host killed by signal 15 gives 143, so death by a signal can
    // never look like the clean status 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  // A pipe may deliver a reply in pieces, so this loops until exactly n bytes have arrived. End of
  // file and read errors both throw, because a partial frame cannot be used.
  void read_all(void *dst, std::size_t n) {
    auto *p = static_cast<char *>(dst);
    while (n > 0) {
      const ssize_t r = read(out_, p, n);
      if (r <= 0) throw std::runtime_error("host closed its output");
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Counts failed verdicts and refused signatures alike; the last line of the report and the exit
// code depend on it.
int failures = 0;

void verdict(const std::string &what, bool ok) {
  std::printf("  %-58s %s\n", what.c_str(), ok ? "OK" : "FAILED");
  if (!ok) ++failures;
}

std::string policy_name(std::uint8_t p) {
  switch (p) {
    case 1: return "DIRECT";
    case 2: return "CACHED";
    case 3: return "NONE";
  }
  return "?" + std::to_string(p);
}

// Bits 2 and 3 tell how the user was verified, bits 0 and 1 tell about presence. Mode 5 (binary
// 0101) gives 4 and 1, hence "UV direct, presence now"; mode 8 gives "UV session, no presence".
// Presence values 2 and 3 both read as cached.
std::string auth_mode_text(std::uint8_t m) {
  std::string uv = (m & 12) == 4 ? "UV direct" : (m & 12) == 8 ? "UV session" : "UV ?";
  std::string up = (m & 3) == 0 ? "no presence" : (m & 3) == 1 ? "presence now" : "presence cached";
  return uv + ", " + up;
}

// Each search starts one character past the previous match, otherwise find would return the same
// marker forever.
std::size_t count_certs(const std::string &pem) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  return n;
}

// The all-ones value stands for "no age" and must not be printed as a number of milliseconds.
std::string age(std::uint32_t ms) { return ms == 0xFFFFFFFFu ? "n/a" : std::to_string(ms) + " ms"; }

// What one successful signature leaves behind for the checks made after the host has exited. The
// digest is the one computed here, not one the host reported.
struct Signed {
  std::string label;
  Bytes digest, signature, evidence;
  double seconds = 0;
};

constexpr const char *kHelp =
    "usage: hexra-host-demo --host PATH --sim PATH --dir DIR --serial S --pin-file FILE\n"
    "                       [--chain-out FILE]\n"
    "\n"
    "Drives tolk_ostrel_host as a browser would (framed JSON on its standard input and\n"
    "output) against a running simulator with a provisioned device: probe, login,\n"
    "silent signatures, one after the device clock passed the session window and one\n"
    "with the simulated button pressed. Then checks every signature, the evidence and\n"
    "the key certificate with OpenSSL and prints a report.\n"
    "\n"
    "  --host PATH         the host executable\n"
    "  --sim PATH          hexra-sim (for its ctl commands advance and press)\n"
    "  --dir DIR           the simulator's directory; the host's log goes to DIR/host.log\n"
    "  --serial S          the simulated device's serial\n"
    "  --pin-file FILE     the PIN, on the file's first line\n"
    "  --chain-out FILE    write the device chain of the login reply (PEM) to FILE\n"
    "  --help, -h          this text\n"
    "\n"
    "Exit codes: 0 everything verified, 1 a step or a verification failed, 2 usage error.\n";

}  // namespace

int main(int argc, char **argv) {
  // Steps by two so that only option names are looked at: a value that happens to be "-h" does not
  // trigger the help.
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  std::map<std::string, std::string> opt;
  // Options come as name and value pairs. A repeated name keeps its last value, and a final name
  // without a value is not stored, so a required one is then reported as missing.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char *k : {"--host", "--sim", "--dir", "--serial", "--pin-file"}) {
    if (!opt.count(k)) {
      std::fprintf(stderr,
                   "usage: hexra-host-demo --host PATH --sim PATH --dir DIR --serial S --pin-file "
                   "FILE [--chain-out FILE]\n");
      return 2;
    }
  }
  std::string pin;
  std::getline(std::ifstream(opt["--pin-file"]), pin);
  const std::string ctl = opt["--sim"] + " ctl --dir " + opt["--dir"] + " ";
  // Runs one simulator command through the shell, with its output discarded so that it does not
  // mix with the report. True means the command exited with 0.
  auto sim_ctl = [&](const std::string &cmd) {
    return std::system((ctl + cmd + " >/dev/null").c_str()) == 0;
  };

  // Without this, writing to a host that has died would kill the demo. With it, write() fails and
  // request() throws. An ignored signal stays ignored across fork and exec, so the host starts
  // with the same setting.
  signal(SIGPIPE, SIG_IGN);
  const std::string log_path = opt["--dir"] + "/host.log";
  Host host(opt["--host"], log_path);
  // Measures the whole round trip as a client sees it, including the pipes and the JSON work, on a
  // clock that is immune to changes of the system time.
  auto timed = [&](const Json &req, double &secs) {
    const auto t0 = Clock::now();
    Json r = host.request(req);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
  };

  double secs = 0;
  std::printf("\n-- probe\n");
  Json r = timed({{"op", "probe"}}, secs);
  std::printf("  device present: %s  (%.3f s)\n", r.value("device_present", false) ? "yes" : "no",
              secs);

  std::printf("\n-- login (PIN from %s)\n", opt["--pin-file"].c_str());
  r = timed({{"op", "login"}, {"pin", pin}}, secs);
  // Comparing with true also treats a missing or non-boolean "ok" as a failure. Nothing can be
  // signed without a login, so the run ends here.
  if (r["ok"] != true) {
    std::printf("  login failed: %s\n", r.dump().c_str());
    host.finish();
    return 1;
  }
  const Bytes pub = unb64(r["public_key_raw_base64"]);
  // The certificate and the chain default to empty when the reply lacks them; the checks further
  // down then report them as FAILED.
  const Bytes cert = unb64(r.value("ask_cert_base64", ""));
  const std::string chain = r.value("device_chain_pem", "");
  std::printf("  signing key (P-256)  %s...\n", hex(pub).substr(0, 40).c_str());
  std::printf("  bound account        %s\n", r.value("bound_did", "(none)").c_str());
  std::printf("  key certificate      %zu bytes\n", cert.size());
  std::printf("  device chain         %zu certificates (%.3f s)\n", count_certs(chain), secs);
  if (opt.count("--chain-out")) std::ofstream(opt["--chain-out"]) << chain;

  std::vector<Signed> signed_records;
  // Sends only the SHA-256 digest, never the text. A refusal is counted and leaves no record, so
  // the remaining steps still run and the later loop sees only completed signatures.
  auto sign = [&](const char *op, const std::string &text) {
    Signed s;
    s.label = std::string(op) + " \"" + text + "\"";
    s.digest = sha256(View(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    Json reply = timed({{"op", op}, {"digest_sha256_base64", b64(s.digest)}}, s.seconds);
    if (reply["ok"] != true) {
      std::printf("  %-40s FAILED: %s\n", s.label.c_str(), reply.dump().c_str());
      ++failures;
      return;
    }
    s.signature = unb64(reply["signature_base64"]);
    s.evidence = unb64(reply["evidence_base64"]);
    std::printf("  %-40s signed in %.3f s\n", s.label.c_str(), s.seconds);
    signed_records.push_back(std::move(s));
  };

  std::printf("\n-- silent signatures\n");
  for (int i = 1; i <= 3; ++i) sign("sign", "recording chunk " + std::to_string(i));
  std::printf("\n-- the device clock passes the 30-minute session window\n");
  // Taken as milliseconds, 1900000 is 31 minutes 40 seconds, 100 seconds beyond the window. Only
  // the simulated clock moves, so the demo does not wait.
  sim_ctl("advance " + opt["--serial"] + " 1900000");
  sign("sign", "recording chunk 4 (session renewed by the host)");
  std::printf("\n-- signature with presence (the simulated button is pressed)\n");
  // The main thread is blocked inside request() while the host waits for presence, so the press
  // has to come from a second thread. The 400 ms delay lets the request go out first.
  std::thread presser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    sim_ctl("press " + opt["--serial"]);
  });
  sign("sign_with_presence", "final statement");
  // The thread uses locals by reference and must be joined before it is destroyed, or the program
  // terminates.
  presser.join();
  // Ending the host first shows that the checks need nothing more from it, and means its log is
  // complete when it is read below.
  const int host_status = host.finish();

  std::printf("\n-- independent verification (OpenSSL)\n");
  // The checks form a chain: the device certificate yields the identity key, that key vouches for
  // the signing key, the signing key for the evidence, and the evidence for the digest.
  const auto dik = leaf_public_key(chain);
  verdict("device certificate carries the device identity key", dik.has_value());
  if (dik) {
    verdict("key certificate signed by the device identity key",
            verify_key_certificate(*dik, cert, pub));
  }
  const Bytes pub_hash = sha256(pub);
  for (const auto &s : signed_records) {
    const auto ev = decode_evidence(s.evidence);
    // The signature covers the evidence bytes, not the text. The text is tied in by the next
    // verdict, which compares the recorded payload hash with the local digest; evidence that does
    // not decode fails there.
    verdict(s.label + ": signature over evidence", ecdsa_verify(pub, s.evidence, s.signature));
    verdict(s.label + ": evidence names this digest and key",
            ev && ev->payload_hash == s.digest && ev->ask_pub_hash == pub_hash);
    // These details are printed for the reader only; no verdict depends on them.
    if (ev) {
      std::printf(
          "      %s; policy %s; session %s seq %u; UV age %s of %s; presence age %s; counter %u\n",
          auth_mode_text(ev->auth_mode).c_str(), policy_name(ev->up_policy).c_str(),
          hex(ev->session_id).substr(0, 8).c_str(), ev->sequence, age(ev->uv_age_ms).c_str(),
          age(ev->uv_window_ms).c_str(), age(ev->up_age_ms).c_str(), ev->sign_counter);
    }
  }
  verdict("host exited cleanly at end of input", host_status == 0);

  std::printf("\n-- host log (timing lines)\n");
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("[timing]", 0) == 0 || line.rfind("[sign]", 0) == 0) {
      std::printf("  %s\n", line.c_str());
    }
  }
  std::printf("\n%s\n", failures == 0 ? "All checks passed." : "SOME CHECKS FAILED.");
  return failures == 0 ? 0 : 1;
}
