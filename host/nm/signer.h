// What the request loop needs of the signer session. The loop is written
// against this interface, so it can run with any signer (tests use fakes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hexra::host {

using Bytes = std::vector<std::uint8_t>;

struct LoginResult {
  Bytes public_key;  // 65-byte uncompressed P-256 point
  std::optional<std::string> device_chain_pem;
  std::optional<Bytes> ask_cert;
  std::optional<std::string> bound_did;
};

struct Signature {
  Bytes signature;  // 64 bytes, r then s
  Bytes evidence;   // the record the signature covers
};

class Signer {
 public:
  virtual ~Signer() = default;
  // True when a device is present and open; device failures give false.
  virtual bool probe() = 0;
  // `pin` is absent when the request's PIN was present but not text.
  virtual LoginResult login(const std::optional<std::string> &pin) = 0;
  virtual Signature sign(const Bytes &digest) = 0;
  virtual Signature sign_with_presence(const Bytes &digest) = 0;
  // Releases the device and forgets the PIN; never fails.
  virtual void close() noexcept = 0;
  // Lets other programs have the device while no request is waiting; the
  // login is kept. The next call takes the device again. Never fails.
  virtual void release() noexcept {}
};

}  // namespace hexra::host
