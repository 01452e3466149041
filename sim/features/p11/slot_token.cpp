// Feature 0x0A: slot, token and mechanism information, token and PIN
// administration.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

constexpr std::string_view kTokenManufacturer = "Hexra";
constexpr std::string_view kTokenModel = "Hexra HSM";
// The shortest PIN an uninitialised token reports.
constexpr std::uint32_t kMinPin = 4;

// Text fields are blank-padded and carry no terminator, so the whole field is filled with spaces
// before the text is laid over its start. "Hexra" in a 16-byte field gives 5 letters and 11
// spaces; text longer than the field is cut to its size.
void put_padded(Out &out, std::size_t offset, std::size_t size, std::string_view text) {
  out.fill(offset, size, ' ');
  out.bytes(offset, std::span(reinterpret_cast<const std::uint8_t *>(text.data()),
                              std::min(text.size(), size)));
}

// The simulated device has one fixed slot, so the answer depends on neither the request nor the
// token library.
Bytes get_slot_list(FeatureContext &, const Fields &) {
  Out out(wire::kGetSlotList.reply);
  out.u32(wire::slot_list::r_slot, kSlotId);
  out.u32(wire::slot_list::r_count, 1);
  out.u32(wire::kGetSlotList.rv, CKR_OK);
  return out.take();
}

Bytes get_slot_info(FeatureContext &context, const Fields &fields) {
  namespace at = wire::slot_info;
  Out out(wire::kGetSlotInfo.reply);
  // A foreign slot number gets the reply with none of its fields set here. No Refusal is thrown,
  // because kAdminCommands registers this handler without the guarded wrapper.
  if (fields.u32(at::slot) != kSlotId) {
    return out.take();
  }
  put_padded(out, at::r_description, wire::kDescriptionField, "Hexra HSM token slot");
  put_padded(out, at::r_manufacturer, wire::kManufacturerField, "Hexra");
  out.u32(at::r_flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
  std::uint16_t firmware = context.device.tolk.protocol;
  out.bytes(at::r_hardware, std::array<std::uint8_t, 2>{1, 0});
  // The high byte goes first, as the major version: a protocol value of 0x0102 is reported as
  // major 1, minor 2.
  out.bytes(at::r_firmware, std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(firmware >> 8),
                                                        static_cast<std::uint8_t>(firmware)});
  return out.take();
}

// The counts of the token information, in the order of CK_TOKEN_INFO.
constexpr std::size_t kTokenCounts[] = {
    wire::token_info::r_max_sessions,    wire::token_info::r_sessions,
    wire::token_info::r_max_rw_sessions, wire::token_info::r_rw_sessions,
    wire::token_info::r_max_pin,         wire::token_info::r_min_pin,
    wire::token_info::r_total_public,    wire::token_info::r_free_public,
    wire::token_info::r_total_private,   wire::token_info::r_free_private,
};

Bytes get_token_info(FeatureContext &context, const Fields &fields) {
  namespace at = wire::token_info;
  Out out(wire::kGetTokenInfo.reply);
  if (fields.u32(at::slot) != kSlotId) {
    return out.take();
  }
  // This handler is registered with the plain FeatureContext signature, so it builds the Call
  // itself, and does so only after the slot number has matched.
  Call call = call_of(context);
  std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device);
  CK_TOKEN_INFO info{};
  // The test on slot must come first, since the second half dereferences it. An empty slot means
  // that p11.token holds no usable serial or that no initialised token carries it; a failing
  // C_GetTokenInfo is answered the same way.
  if (!slot || call.token.C_GetTokenInfo(*slot, &info) != CKR_OK) {
    // A token never initialised: its information area is unwritten.
    out.fill(at::r_label, wire::kLabelField, 0xFF);
    put_padded(out, at::r_manufacturer, wire::kManufacturerField, kTokenManufacturer);
    put_padded(out, at::r_model, wire::kModelField, kTokenModel);
    out.u32(at::r_flags, CKF_RNG | CKF_LOGIN_REQUIRED);
    // The loop also writes the two PIN limits, which are part of kTokenCounts, so their real
    // values must be set after it.
    for (std::size_t count_at : kTokenCounts) out.u32(count_at, 0xFFFFFFFF);
    out.u32(at::r_max_pin, wire::kPinField);
    out.u32(at::r_min_pin, kMinPin);
    return out.take();
  }
  // The device names itself; label, serial, flags and counts are the token's.
  out.bytes(at::r_label, info.label);
  put_padded(out, at::r_manufacturer, wire::kManufacturerField, kTokenManufacturer);
  put_padded(out, at::r_model, wire::kModelField, kTokenModel);
  out.bytes(at::r_serial, info.serialNumber);
  out.u32(at::r_flags, info.flags);
  // These values pair with kTokenCounts by index alone. The static_assert below compares only the
  // number of entries, so a change of order in one array must be made in the other by hand.
  const CK_ULONG counts[] = {info.ulMaxSessionCount,    info.ulSessionCount,
                             info.ulMaxRwSessionCount,  info.ulRwSessionCount,
                             info.ulMaxPinLen,          info.ulMinPinLen,
                             info.ulTotalPublicMemory,  info.ulFreePublicMemory,
                             info.ulTotalPrivateMemory, info.ulFreePrivateMemory};
  static_assert(std::size(counts) == std::size(kTokenCounts));
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    out.u32(kTokenCounts[i], count32(counts[i]));
  }
  out.bytes(at::r_hardware,
            std::array<std::uint8_t, 2>{info.hardwareVersion.major, info.hardwareVersion.minor});
  out.bytes(at::r_firmware,
            std::array<std::uint8_t, 2>{info.firmwareVersion.major, info.firmwareVersion.minor});
  return out.take();
}

Bytes get_mechanism_list(const Call &call, const Fields &fields) {
  namespace at = wire::mechanism_list;
  check_slot(fields, at::slot);
  std::vector<CK_MECHANISM_TYPE> all = offered(call);
  std::uint32_t capacity = fields.u32(at::capacity);
  // A capacity of 0 means no limit was given and counts as success. With 40 mechanisms offered, a
  // capacity of 10 yields CKR_BUFFER_TOO_SMALL and the first 10 types, while 0 or 40 yields CKR_OK
  // and as many types as the reply has room for.
  CK_RV rv = capacity != 0 && capacity < all.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  std::size_t shown = std::min<std::size_t>(rv == CKR_OK ? all.size() : capacity, at::r_room);
  Out out(wire::kGetMechanismList.reply);
  for (std::size_t i = 0; i < shown; ++i) {
    out.u32(at::r_types + wire::kWordSize * i, all[i]);
  }
  // The count is the full number offered, even when fewer types were written, so the caller can
  // learn the capacity it needs.
  out.u32(at::r_count, all.size());
  out.u32(wire::kGetMechanismList.rv, rv);
  return out.take();
}

Bytes get_mechanism_info(const Call &call, const Fields &fields) {
  namespace at = wire::mechanism_info;
  check_slot(fields, at::slot);
  CK_MECHANISM_TYPE type = fields.u32(at::type);
  // The device's own offer decides first, so a mechanism that the library knows but the device
  // does not offer is refused before the library is asked.
  if (!is_offered(call, type)) {
    throw Refusal{CKR_MECHANISM_INVALID};
  }
  CK_MECHANISM_INFO info{};
  // For the ECDSA-with-hash mechanisms the engine hashes and the token only signs with CKM_ECDSA,
  // so the key sizes and flags reported are those of CKM_ECDSA.
  CK_RV rv =
      call.token.C_GetMechanismInfo(any_slot(call), hashed_ecdsa(type) ? CKM_ECDSA : type, &info);
  if (rv != CKR_OK) {
    throw Refusal{rv};
  }
  Out out(wire::kGetMechanismInfo.reply);
  out.u32(at::r_min, count32(info.ulMinKeySize));
  out.u32(at::r_max, count32(info.ulMaxKeySize));
  out.u32(at::r_flags, info.flags | CKF_HW);  // the device does the work
  out.u32(wire::kGetMechanismInfo.rv, CKR_OK);
  return out.take();
}

// Takes one of two paths: a device without a token claims a fresh one through init_new_token,
// while a device that has one reinitialises it in place and keeps its slot.
Bytes init_token(const Call &call, const Fields &fields) {
  namespace at = wire::init_token;
  check_slot(fields, at::slot);
  SecretBytes pin = pin_at(fields, at::pin, at::pin_len);
  // A local copy gives C_InitToken the mutable pointer its signature asks for. init_new_token
  // takes a span of exactly 32 bytes, so this compiles only while kLabelField is 32.
  std::array<std::uint8_t, wire::kLabelField> label{};
  std::span<const std::uint8_t> sent = fields.bytes(at::label, wire::kLabelField);
  std::copy(sent.begin(), sent.end(), label.begin());
  std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device);
  if (!slot) {
    return rv_reply<wire::kInitToken>(init_new_token(call.store, call.device, pin.span(), label));
  }
  CK_RV rv = call.token.C_InitToken(*slot, const_cast<std::uint8_t *>(pin.span().data()),
                                    pin.size(), label.data());
  // After a failure, such as a wrong PIN, the object handles stay as they were.
  if (rv == CKR_OK) {
    // The token drops its objects; their handles go with them.
    call.device.objects.clear();
  }
  return rv_reply<wire::kInitToken>(rv);
}

// No login check is made here: the library's C_InitPIN enforces that the security officer is
// logged in, and its result goes back unchanged.
Bytes init_pin(const Call &call, const Fields &fields) {
  namespace at = wire::init_pin;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  SecretBytes pin = pin_at(fields, at::pin, at::pin_len);
  return rv_reply<wire::kInitPin>(
      call.token.C_InitPIN(session, const_cast<std::uint8_t *>(pin.span().data()), pin.size()));
}

Bytes set_pin(const Call &call, const Fields &fields) {
  namespace at = wire::set_pin;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  SecretBytes old_pin = pin_at(fields, at::old_pin, at::old_len);
  SecretBytes new_pin = pin_at(fields, at::new_pin, at::new_len);
  // C_SetPIN checks the old PIN itself, and its result code becomes the reply.
  return rv_reply<wire::kSetPin>(call.token.C_SetPIN(
      session, const_cast<std::uint8_t *>(old_pin.span().data()), old_pin.size(),
      const_cast<std::uint8_t *>(new_pin.span().data()), new_pin.size()));
}

// The first three handlers take the FeatureContext and throw no Refusal of their own. The others
// take a Call and may throw one, so each is wrapped in guarded together with an rv_reply, which
// must name the same command as the entry it stands in.
constexpr EngineCommand kAdminCommands[] = {
    command(wire::kGetSlotList, get_slot_list),
    command(wire::kGetSlotInfo, get_slot_info),
    command(wire::kGetTokenInfo, get_token_info),
    command(wire::kGetMechanismList,
            guarded<get_mechanism_list, rv_reply<wire::kGetMechanismList>>),
    command(wire::kGetMechanismInfo,
            guarded<get_mechanism_info, rv_reply<wire::kGetMechanismInfo>>),
    command(wire::kInitToken, guarded<init_token, rv_reply<wire::kInitToken>>),
    command(wire::kInitPin, guarded<init_pin, rv_reply<wire::kInitPin>>),
    command(wire::kSetPin, guarded<set_pin, rv_reply<wire::kSetPin>>),
};

}  // namespace

void register_slot_token(Dispatcher &dispatcher) {
  dispatcher.add(wire::kAdmin, handle<kAdminCommands>);
}

}  // namespace hexra::sim::p11
