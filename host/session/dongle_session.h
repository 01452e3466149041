// The host's one signer: the open device, the PIN once proven, a silent
// signing session opened at login, and the login results. Maps every device
// failure onto the stable codes the extension knows.
//
// The device is held only while requests come: release() lets it go (other
// programs use it meanwhile) and the next request takes it again. The login
// outlives a release, but the PIN must not outlive the device: a device that
// was unplugged while released loses its sessions with its power, so a
// silent session the device no longer knows after a release is taken as the
// device having been away (the PIN is forgotten, the answer is
// NO_TOKEN_FOUND). The device cannot tell a session that ran out of its
// window from one lost with its power, so after a release both ask for the
// PIN again. Until a silent signature or a login with the PIN has shown the
// device is the one logged in to, a release keeps that question open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/secure_bytes.h"
#include "client/tolk_device.h"
#include "log.h"
#include "signer.h"

namespace hexra::host {

inline constexpr const char *kAskLabel = "tevaro-witness";

class DongleSession final : public Signer {
 public:
  using DeviceFactory = std::function<std::unique_ptr<client::TolkDevice>()>;

  // `make_device` creates an unopened handle (loading the libraries on first
  // use); tests pass handles over fake bindings.
  DongleSession(DeviceFactory make_device, Log &log);
  ~DongleSession() override { close(); }

  bool probe() override;
  LoginResult login(const std::optional<std::string> &pin) override;
  Signature sign(const Bytes &digest) override;
  Signature sign_with_presence(const Bytes &digest) override;
  void close() noexcept override;
  void release() noexcept override;

 private:
  // Holds a device that answers. After a release: selects and opens one
  // afresh; when it fails or is another device than the one logged in to,
  // the login is forgotten (and the failure passes).
  void ensure_open();
  // The device for a signature: ensure_open, then `get_info`; every failure
  // forgets the login and throws NO_TOKEN_FOUND.
  void take_device();
  // GET_INFO on the open device; when it fails, closes it (forgetting the
  // login) and throws NO_TOKEN_FOUND.
  void require_device_present();
  client::SignSession open_silent_session(std::string_view pin);
  void forget_login() noexcept;

  DeviceFactory make_device_;
  Log &log_;
  std::unique_ptr<client::TolkDevice> device_;
  // Held as bytes in wiped storage (a short std::string would keep it inline,
  // beyond the reach of a wiping allocator).
  std::optional<client::SecureBytes> pin_;
  std::string_view pin_text() const {
    return {reinterpret_cast<const char *>(pin_->data()), pin_->size()};
  }
  std::optional<client::SignSession> session_;
  LoginResult login_;
  // The serial of the device logged in to.
  std::optional<std::wstring> login_serial_;
  // A release happened since the device last showed it kept the session.
  bool released_since_proof_ = false;
};

// The session the host runs with, over the real libraries.
std::unique_ptr<Signer> make_dongle_session(Log &log);

}  // namespace hexra::host
