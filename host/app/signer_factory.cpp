#include "signer_factory.h"

#include "host_error.h"

namespace hexra::host {
namespace {

// Stands in until the device-backed signer session is wired in: every
// operation is answered with an error code.
class UnavailableSigner final : public Signer {
 public:
  bool probe() override { throw HostError(code::kHsmError); }
  LoginResult login(const std::optional<std::string> &) override { throw HostError(code::kHsmError); }
  Signature sign(const Bytes &) override { throw HostError(code::kPinRequired); }
  Signature sign_with_presence(const Bytes &) override { throw HostError(code::kPinRequired); }
  void close() noexcept override {}
};

}  // namespace

std::unique_ptr<Signer> make_signer(const Dirs &) { return std::make_unique<UnavailableSigner>(); }

}  // namespace hexra::host
