// The application key a login hands to the extension: its certificate read
// from the device and checked with the protocol client's verification, and
// the device's certificate chain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hexra::client {
class TolkDevice;
}

namespace hexra::host {

using Bytes = std::vector<std::uint8_t>;

struct AskKey {
  Bytes public_key;                      // body key 3: 65-byte uncompressed P-256 point
  Bytes certificate;                     // body and signature as read from the device
  std::optional<std::string> bound_did;  // "did:tevaro:" + 32 hex digits, from body key 6
};

// Decodes a certificate and verifies it under the device identity key
// (client/key_cert.h). Throws on any failure.
AskKey check_ask_certificate(std::span<const std::uint8_t> dik_pub_raw,
                             std::span<const std::uint8_t> certificate);

// Reads the key's certificate from the device (slot 3, by label) and checks it.
AskKey read_ask_pubkey(std::span<const std::uint8_t> dik_pub_raw, client::TolkDevice &dev,
                       const std::string &label);

// One DER certificate as PEM text; throws when the bytes are not exactly one
// X.509 certificate.
std::string der_to_pem(std::span<const std::uint8_t> der);

// Device certificate, issuing CA and intermediate CA as concatenated PEM,
// leaf first; absent when a slot cannot be read.
std::optional<std::string> read_device_chain_pem(client::TolkDevice &dev);

}  // namespace hexra::host
