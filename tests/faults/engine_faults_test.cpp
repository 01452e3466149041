// The engine client under device faults at every step of a SHA-256 over
// several update frames: this test process is the client, with the command
// interface open across every case.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fault_table.h"
#include "hexra/engine.h"
#include "hexra/link.h"

namespace hexra::faults {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hashes one fixed message through the engine client while the fault table breaks a different step
// on each run. The fixture starts a simulated device and opens the interface once per test; the
// operation it builds says how to run the hash, which failures a fault may cause and how to
// recover. A clean run is measured first, because its report and frame counts decide which faults
// are tried.
constexpr std::uint32_t kSha256 = 3;

Bytes message() {
  Bytes m(1100);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7);
  return m;
}

Bytes openssl_sha256(const Bytes &m) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The text must end in the status number, since the operation's allowed check matches on that
// ending.
Outcome failed(const char *call, vorn_status_t st) {
  return {false, std::string(call) + " status " + std::to_string(st)};
}

class EngineFaults : public ::testing::Test {
 protected:
  EngineFaults()
      : serial_(test::unique_serial("EF")), sim_({"--serial", serial_}), table_(sim_, serial_) {}
  void SetUp() override {
    cap_read_waits();
    ASSERT_EQ(vorn_cmd_iface_init(wide().c_str()), SUCCESS);
  }
  void TearDown() override { vorn_cmd_iface_deinit(); }
  std::wstring wide() const { return {serial_.begin(), serial_.end()}; }

  Operation operation() {
    Operation o;
    o.name = "engine sha256";
    o.run = [] {
      // Each run builds its own context and frees it on every return path, so a broken stream
      // leaves no buffered bytes for the next run.
      const Bytes m = message();
      vorn_hmac_ctx *ctx = vorn_hmac_ctx_new();
      vorn_status_t st = vorn_hash_init(ctx, kSha256);
      if (st != SUCCESS) return vorn_hmac_ctx_free(ctx), failed("init", st);
      // With 64-byte blocks the parts leave 44, 40 and 12 bytes held, so the second and third
      // updates start on a partly filled buffer.
      for (const auto &[at, n] : {std::pair{0u, 300u}, {300u, 700u}, {1000u, 100u}}) {
        st = vorn_hash_update(ctx, m.data() + at, n);
        if (st != SUCCESS) return vorn_hmac_ctx_free(ctx), failed("update", st);
      }
      vorn_dgst_t md{};
      st = vorn_hash_final(ctx, &md);
      vorn_hmac_ctx_free(ctx);
      if (st != SUCCESS) return failed("final", st);
      if (Bytes(md.dgst, md.dgst + md.dlen) != openssl_sha256(m)) {
        return Outcome{false, "wrong digest"};
      }
      return Outcome{true, "ok"};
    };
    o.allowed = [](const Outcome &outcome, const Fault &fault) {
      const std::string &w = outcome.what;
      // The space before the number matters: "status 118" does not end in " status 18". A plain
      // "ok" or "wrong digest" matches nothing here, so a fault has to surface as an error status.
      const bool link = w.ends_with(" status 18") || w.ends_with(" status 19");  // write, read
      // Noise ends the exchange with its status byte as the device's status.
      return link || (fault.kind == FaultKind::Garbage && w.find(" status ") != std::string::npos &&
                      !w.ends_with(" status 0"));
    };
    // An unplugged device's handle is gone: the client opens the interface again.
    o.recover = [this](const Fault &fault) {
      if (fault.kind != FaultKind::Unplug) return;
      vorn_cmd_iface_deinit();
      ASSERT_EQ(vorn_cmd_iface_init(wide().c_str()), SUCCESS);
    };
    return o;
  }

  // Declaration order is construction order: the simulator needs the serial, and the table keeps a
  // reference to the simulator.
  std::string serial_;
  test::Simulator sim_;
  FaultTable table_;
};

TEST_F(EngineFaults, UnpluggedOrAnsweredWithNoiseAtEveryStep) {
  const Operation op = operation();
  const Footprint clean = table_.measure(op);
  // Init and final alone make two frames, so this proves that update frames are among the steps
  // being broken.
  ASSERT_GT(clean.frames, 2u);
  table_.run_all(op, clean, table_.quick_faults(clean));
}

class SlowEngineFaults : public EngineFaults {};

TEST_F(SlowEngineFaults, RepliesCutShortOrHeldPastTheReadTimeout) {
  const Operation op = operation();
  const Footprint clean = table_.measure(op);
  table_.run_all(op, clean, table_.slow_faults(clean));
}

}  // namespace
}  // namespace hexra::faults
