/*
 * Keeps one login on one device and signs with it, turning device failures into HostError codes.
 * login proves the PIN by opening a silent session, then stores session, PIN, serial and results
 * together; sign uses that session and can reopen it with the stored PIN, while sign_with_presence
 * gets a fresh token from the PIN for its signature. release drops only the device handle, and the
 * next call opens a device again and compares its serial. forget_login clears the login state as a
 * whole.
 */
#include "dongle_session.h"

#include <cstdio>
#include <stdexcept>

#include "application_key.h"
#include "client/tolk_error.h"
#include "client/uv_session.h"
#include "host_error.h"

namespace hexra::host {
namespace {

using client::TolkError;

constexpr std::uint8_t kUvStatusNotSet = 0;
constexpr std::uint8_t kUvStatusLocked = 2;

bool status_is(const TolkError &e, std::initializer_list<std::uint8_t> codes) {
  if (!e.tolk_st()) return false;
  for (auto c : codes) {
    if (*e.tolk_st() == c) return true;
  }
  return false;
}

Signature as_signature(const client::SignResult &r) { return {r.signature, r.evidence}; }

}  // namespace

// log is kept by reference and must outlive the session object.
DongleSession::DongleSession(DeviceFactory make_device, Log &log)
    : make_device_(std::move(make_device)), log_(log) {}

// Leaves device_ alone, so ensure_open can drop an old login and still adopt the device it has
// just opened.
void DongleSession::forget_login() noexcept {
  pin_.reset();
  session_.reset();
  login_ = LoginResult{};
  login_serial_.reset();
  released_since_proof_ = false;
}

void DongleSession::close() noexcept {
  if (device_) device_->close();
  device_.reset();
  forget_login();
}

void DongleSession::release() noexcept {
  if (!device_) return;
  device_->close();
  device_.reset();
  // Without a session there is nothing whose survival could be in doubt.
  if (session_) released_since_proof_ = true;
}

void DongleSession::ensure_open() {
  if (device_) {
    try {
      device_->get_info();
      return;
    } catch (const TolkError &) {
      // The handle no longer answers: the login goes with it, and a fresh device is opened below.
      close();
    }
  }
  std::unique_ptr<client::TolkDevice> dev;
  try {
    dev = make_device_();
    dev->open();
  } catch (...) {
    forget_login();
    throw;
  }
  // Another serial means another device, so the old PIN and session must not reach it. The open
  // itself still succeeds; take_device notices the empty session_.
  if (login_serial_ && dev->usb_serial() != login_serial_) forget_login();
  device_ = std::move(dev);
}

void DongleSession::take_device() {
  if (!device_) {
    try {
      ensure_open();
    } catch (const TolkError &) {
      throw HostError(code::kNoTokenFound);
    }
    if (!session_) throw HostError(code::kNoTokenFound);  // another device now
  }
  require_device_present();
}

void DongleSession::require_device_present() {
  try {
    device_->get_info();
  } catch (const TolkError &) {
    close();
    throw HostError(code::kNoTokenFound);
  }
}

client::SignSession DongleSession::open_silent_session(std::string_view pin) {
  return client::open_signing_session(*device_, pin, kAskLabel, UP_POLICY_NONE, 0, 0);
}

bool DongleSession::probe() {
  try {
    ensure_open();
    return true;
  } catch (const TolkError &e) {
    log_.line(std::string("[probe] open failed: ") + e.what());
    return false;
  }
}

LoginResult DongleSession::login(const std::optional<std::string> &pin) {
  ensure_open();
  if (session_ && pin_ && pin && pin_text() == *pin) {  // cache hit
    released_since_proof_ = false;                      // the user vouches for this device again
    return login_;
  }
  // Reached with another PIN, or one that was not text: the old login is dropped first, so a
  // failed attempt leaves nobody logged in.
  if (session_) {
    close();
    ensure_open();
  }

  const client::DeviceInfo info = device_->get_info();
  if (info.uv_status == kUvStatusLocked) throw HostError(code::kUvLocked);
  if (info.uv_status == kUvStatusNotSet) throw HostError(code::kNotActivated);
  bool has_key = false;
  for (const auto &label : device_->ask_list()) has_key = has_key || label == kAskLabel;
  if (!has_key) throw HostError(code::kNotActivated);
  // Tested after the device state, so a locked or unactivated device is reported even when the PIN
  // is not text.
  if (!pin) throw std::invalid_argument("the PIN must be text");

  // Held in a local until the key certificate and chain are read, so a failure on the way leaves
  // no half-stored login.
  std::optional<client::SignSession> session;
  try {
    session.emplace(open_silent_session(*pin));
  } catch (const TolkError &e) {
    if (status_is(e, {TOLK_UV_REQUIRED, TOLK_UV_NOT_SET})) throw HostError(code::kPinInvalid);
    throw HostError(code::kHsmLoginFailed);
  }

  const client::Bytes dik = device_->dik_pubkey_read();
  AskKey key;
  try {
    key = read_ask_pubkey(dik, *device_, kAskLabel);
  } catch (const std::exception &) {
    throw HostError(code::kHsmLoginFailed);
  }
  std::optional<std::string> chain = read_device_chain_pem(*device_);

  session_ = std::move(session);
  pin_.emplace(pin->begin(), pin->end());
  login_serial_ = device_->usb_serial();
  released_since_proof_ = false;
  login_ = LoginResult{std::move(key.public_key), std::move(chain), std::move(key.certificate),
                       std::move(key.bound_did)};
  return login_;
}

Signature DongleSession::sign(const Bytes &digest) {
  if (!session_ || !pin_) throw HostError(code::kPinRequired);
  take_device();
  try {
    Signature signature = as_signature(device_->ask_sign_session(session_->get(), digest));
    released_since_proof_ = false;
    return signature;
  } catch (const TolkError &e) {
    // Must come before the renewal below, which would otherwise answer the same status by sending
    // the stored PIN to a device that may have lost power in between.
    if (released_since_proof_ && status_is(e, {TOLK_SESSION_EXPIRED})) {
      log_.line("[sign] the signing session is gone after the device was released: PIN forgotten");
      close();
      throw HostError(code::kNoTokenFound);
    }
    // These three statuses are worth one renewal of the session; others end the login.
    if (!status_is(e, {TOLK_SESSION_EXPIRED, TOLK_SESSION_SEQUENCE, TOLK_UV_REQUIRED})) {
      char st[16] = "None";
      if (e.tolk_st()) std::snprintf(st, sizeof st, "0x%x", static_cast<unsigned>(*e.tolk_st()));
      log_.line(std::string("[sign] hard failure, tolk_st=") + st + ": " + e.what());
      close();
      throw HostError(code::kHsmSignFailed);
    }
  }
  released_since_proof_ = false;  // the device still knows the session
  try {
    session_.emplace(open_silent_session(pin_text()));
  } catch (const TolkError &) {
    close();
    throw HostError(code::kPinRequired);
  }
  try {
    return as_signature(device_->ask_sign_session(session_->get(), digest));
  } catch (const TolkError &) {
    close();
    throw HostError(code::kHsmSignFailed);
  }
}

Signature DongleSession::sign_with_presence(const Bytes &digest) {
  if (!pin_) throw HostError(code::kPinRequired);
  take_device();
  client::SecureBytes token;
  try {
    token = client::uv_token_for_pin(*device_, pin_text());
  } catch (const TolkError &) {
    throw HostError(code::kPinInvalid);
  }
  try {
    // Success leaves released_since_proof_ as it is: this path uses a fresh token, so it shows
    // nothing about the silent session. A failure here keeps the login, unlike a hard failure in
    // sign.
    return as_signature(device_->ask_sign(token, kAskLabel, digest));
  } catch (const TolkError &e) {
    if (status_is(e, {TOLK_USER_ACTION_TIMEOUT, TOLK_UP_REQUIRED})) {
      throw HostError(code::kUserActionTimeout);
    }
    throw HostError(code::kHsmSignFailed);
  }
}

std::unique_ptr<Signer> make_dongle_session(Log &log) {
  return std::make_unique<DongleSession>([] { return std::make_unique<client::TolkDevice>(); },
                                         log);
}

}  // namespace hexra::host
