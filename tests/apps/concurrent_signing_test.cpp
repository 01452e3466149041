// Several processes at once on one simulated HSM: four application processes
// sign through the PKCS#11 module while the signing host signs silently
// through libhexra_tolk. Every signature must verify and no call may fail
// (a busy device or a link error is CKR_DEVICE_ERROR for the module and an
// error reply for the host).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base64.h"
#include "host_process.h"
#include "p256_key.h"
#include "process.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *kTolkPin = "246810";
constexpr int kWorkers = 4;
constexpr int kSeconds = 4;
const std::string kWorker = HEXRA_BUILD_DIR "/tests/apps/p11_sign_worker";
const std::string kModule = HEXRA_BUILD_DIR "/hexra/src/libhexra.so";

Bytes b64(const Json &v) { return *hexra::host::base64_decode(v.get<std::string>()); }

// ECDSA P-256 with SHA-256 over `msg`, raw r ‖ s.
bool verifies(const Bytes &point, const Bytes &msg, const Bytes &rs) {
  const Pkey key = p256_public_key(point);
  if (!key || rs.size() != 64) return false;
  ECDSA_SIG *s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  const int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len), msg.data(),
                                   msg.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Worker {
  pid_t pid = -1;
  std::string out, err;
};

TEST(ConcurrentSigning, FourModuleProcessesAndTheSigningHostOnOneDevice) {
  const std::string serial = unique_serial("CS");
  Simulator sim({"--serial", serial});
  provision_device(sim.dir(), serial, kTolkPin);
  const EnvAdditions env{{"HEXRA_SERIAL", serial},
                         {"HEXRA_P11_PIN", "123456"},
                         {"HEXRA_P11_SO_PIN", "12345678"}};
  const ProcessResult made = run_process({kWorker, kModule, "setup", "k1"}, env);
  ASSERT_EQ(made.exit_code, 0) << made.err;

  setenv("HEXRA_SERIAL", serial.c_str(), 1);
  HostProcess host;
  const Json login = host.request({{"op", "login"}, {"pin", kTolkPin}});
  ASSERT_EQ(login["ok"], true) << login.dump() << host.log();
  const Bytes host_key = b64(login["public_key_raw_base64"]);

  std::vector<Worker> workers(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    Worker &w = workers[static_cast<std::size_t>(i)];
    w.out = sim.dir() + "/worker" + std::to_string(i) + ".out";
    w.err = sim.dir() + "/worker" + std::to_string(i) + ".err";
    const int out = ::open(w.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(w.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    w.pid = spawn_process({kWorker, kModule, "sign", "k1", std::to_string(kSeconds)}, env, -1,
                          out, err);
    ::close(out);
    ::close(err);
  }

  // The host signs silently for the same seconds.
  unsigned long host_signs = 0, host_failures = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(kSeconds)) {
    const Bytes digest(32, static_cast<std::uint8_t>(host_signs));
    const Json r = host.request({{"op", "sign"},
                                 {"digest_sha256_base64", hexra::host::base64_encode(digest)}});
    if (r["ok"] != true) {
      ADD_FAILURE() << "host sign " << host_signs + 1 << ": " << r.dump();
      if (++host_failures > 3) break;
      continue;
    }
    EXPECT_TRUE(verifies(host_key, b64(r["evidence_base64"]), b64(r["signature_base64"])))
        << "host signature " << host_signs + 1;
    ++host_signs;
  }
  const double host_took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(host.finish(), 0);
  std::printf("signing host: signatures=%lu seconds=%.2f per_second=%.1f\n", host_signs, host_took,
              host_signs / host_took);
  EXPECT_GT(host_signs, 0u);

  for (int i = 0; i < kWorkers; ++i) {
    const Worker &w = workers[static_cast<std::size_t>(i)];
    int status = 0;
    ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
    const std::string out = read_text(w.out);
    EXPECT_EQ(exit_code_of(status), 0) << "worker " << i << ": " << read_text(w.err) << out;
    std::printf("PKCS#11 process %d: %s", i, out.c_str());
  }
}

}  // namespace
}  // namespace hexra::test
