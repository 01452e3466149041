/*
 * Brings a simulated device to a known state in two stages. The simulator binary is first run to
 * provision the serial, and its certificate files are read from the pki directory; then the
 * protocol client sets the PIN, injects the chain and generates the key. The last two steps need a
 * token obtained with the PIN, so without the PIN both are skipped even when asked for.
 */
#include "provision.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "child_process.h"
#include "client/tolk_device.h"
#include "client/uv_session.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

std::vector<std::uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Provisioned provision_device(const std::string &sim_dir, const std::string &serial,
                             const std::string &pin, const Provisioning &what) {
  // Both variables are set before the TolkDevice is made, and the final 1 replaces any value
  // already in the environment.
  setenv("HEXRA_LIB_DIR", HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk", 1);
  setenv("HEXRA_SERIAL", serial.c_str(), 1);
  Provisioned out;
  const auto pki =
      run_process({simulator_binary(), "provision", "--dir", sim_dir, "--serial", serial});
  if (pki.exit_code != 0) throw std::runtime_error("provision: " + pki.err);
  const std::string dir = sim_dir + "/pki/";
  {
    const auto pem = read_file(dir + "root-ca.pem");
    out.root_pem.assign(pem.begin(), pem.end());
  }

  // The scope is declared after dev, so it is destroyed first, while dev still exists.
  client::TolkDevice dev;
  client::DeviceScope scope(dev);
  if (what.pin) client::auth_setup(dev, pin);
  if (what.chain && what.pin) {
    const std::pair<std::uint8_t, std::string> chain[] = {{CERT_ROOT_CA, "root-ca.der"},
                                                          {CERT_INTER_CA, "inter-ca.der"},
                                                          {CERT_ISSUING_CA_0, "issuing-ca.der"},
                                                          {CERT_ORG, "device-" + serial + ".der"}};
    for (const auto &[slot, file] : chain) {
      const auto token = client::uv_token_for_pin(dev, pin);
      dev.cert_inject(slot, read_file(dir + file), token);
    }
  }
  if (what.key && what.pin) {
    const auto token = client::uv_token_for_pin(dev, pin);
    if (what.did) {
      // Of the 88 bytes, the first 16 are the DID, 0xA0 to 0xAF, and the other 72 stay zero. The
      // same 16 go into out.did, so a caller can compare them with what the device reports.
      std::vector<std::uint8_t> binding(88, 0);
      for (std::uint8_t i = 0; i < 16; ++i) binding[i] = static_cast<std::uint8_t>(0xA0 + i);
      out.did.assign(binding.begin(), binding.begin() + 16);
      const auto info = client::pad_user_info(client::ByteView(binding));
      dev.ask_manage(token, "tevaro-witness", ASK_ACT_GENERATE, KEY_ECDSA_P256,
                     client::ByteView(info));
    } else {
      dev.ask_manage(token, "tevaro-witness", ASK_ACT_GENERATE, KEY_ECDSA_P256);
    }
  }
  unsetenv("HEXRA_SERIAL");
  unsetenv("HEXRA_LIB_DIR");
  return out;
}

}  // namespace hexra::test
