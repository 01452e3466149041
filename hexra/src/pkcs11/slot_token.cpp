// Slot, token and mechanism queries (feature 0x0A).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "forwarding.h"
#include "hexra/link.h"
#include "link/utc_time.h"

namespace {

using namespace hexra::p11;

// 0xFFFFFFFF on the wire stands for "not available".
CK_ULONG counter(const std::uint8_t *frame, std::size_t offset) noexcept {
  // CK_ULONG is 64 bits wide on many platforms, where the 32-bit value 0xFFFFFFFF would read as a
  // real count of 4294967295. It is therefore mapped to CK_UNAVAILABLE_INFORMATION, the all-ones
  // value of the full type; every other value, zero included, passes through unchanged.
  const CK_ULONG v = get_u32(frame, offset);
  return v == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : v;
}

// Takes two consecutive bytes, major first: bytes 2 and 14 become version 2.14.
CK_VERSION version_at(const std::uint8_t *frame, std::size_t offset) noexcept {
  return CK_VERSION{frame[offset], frame[offset + 1]};
}

// Flags a token whose information area was never written must not claim.
constexpr CK_FLAGS kUnwrittenTokenFlags = 0xFF0408;

// Rewrites only the four text fields and the flags; counters, PIN limits and versions stay as the
// device sent them. Text becomes blanks because PKCS#11 text fields are blank padded, with no NUL.
void normalise_blank_token(CK_TOKEN_INFO &info) noexcept {
  std::memset(info.label, ' ', sizeof info.label);
  std::memset(info.manufacturerID, ' ', sizeof info.manufacturerID);
  std::memset(info.model, ' ', sizeof info.model);
  std::memset(info.serialNumber, ' ', sizeof info.serialNumber);
  // Clears just the masked bits: flags read as 0xFFFFFFFF end up as 0xFF00FBF7.
  info.flags &= ~kUnwrittenTokenFlags;
  vorn_app_log("app_warn", ": ", "p11_normalise_blank_token",
               "token info is unwritten flash: this token has never been initialised. Run "
               "C_InitToken (hsm/init_token) before use.");
}

}  // namespace

extern "C" {

// Serves both PKCS#11 calling styles: a null pSlotList asks only for the count, anything else also
// wants the slot ID.
HEXRA_API CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                              CK_ULONG_PTR pulCount) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kGetSlotList, frame, [&](std::uint8_t *f) {
      f[slot_list::token_present] = tokenPresent;
      // *pulCount is an input only when there is a list to fill, since a caller asking for the
      // count may leave it uninitialised. Capacity 0 goes to the device in that case.
      put_u32(f, slot_list::capacity, pSlotList != nullptr ? *pulCount : 0);
    });
    if (!ok) return CKR_DEVICE_ERROR;
    if (pSlotList != nullptr) {
      if (*pulCount == 0) return CKR_BUFFER_TOO_SMALL;
      // At most one entry is ever written, so a capacity of 1 is enough, whatever the count in the
      // reply.
      pSlotList[0] = get_u32(frame, slot_list::r_slot);
      // The module's own slot context follows the ID handed out here, so this call changes state
      // beyond the caller's buffers.
      gPkcs11_slot_ctx.slot_id = static_cast<std::uint32_t>(pSlotList[0]);
    }
    *pulCount = get_u32(frame, slot_list::r_count);
    return reply_rv(kGetSlotList, frame);
  });
}

// Clears the caller's structure once the arguments are accepted, so after a failed exchange it
// holds zeros and no stale data.
HEXRA_API CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_SLOT_INFO{};
    std::uint8_t *frame = nullptr;
    if (!send(kGetSlotInfo, frame, [&](std::uint8_t *f) { put_u32(f, slot_info::slot, slotID); })) {
      return CKR_DEVICE_ERROR;
    }
    // Copied by the size of the destination field: the text is blank padded and carries no
    // terminating NUL, so string functions must not be used on it.
    std::memcpy(pInfo->slotDescription, frame + slot_info::r_description,
                sizeof pInfo->slotDescription);
    std::memcpy(pInfo->manufacturerID, frame + slot_info::r_manufacturer,
                sizeof pInfo->manufacturerID);
    pInfo->flags = get_u32(frame, slot_info::r_flags);
    pInfo->hardwareVersion = version_at(frame, slot_info::r_hardware);
    pInfo->firmwareVersion = version_at(frame, slot_info::r_firmware);
    const CK_VERSION fw = pInfo->firmwareVersion;
    // An unsupported firmware version only prints a warning to stderr; the call still succeeds and
    // the application keeps the slot.
    if (vorn_check_device_compat(fw.major, fw.minor) != SUCCESS) {
      std::fprintf(stderr,
                   "libhexra: warning: device firmware %u.%u is outside the compatibility window "
                   "for libhexra %s\n",
                   static_cast<unsigned>(fw.major), static_cast<unsigned>(fw.minor), "1.2.0");
    }
    return CKR_OK;
  });
}

// Combines the device's token information with the host's clock, then tidies the result if the
// token was never written.
HEXRA_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  // Read before the module lock is requested, so waiting for another thread's call does not move
  // the reported time.
  const std::time_t now = std::time(nullptr);
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_TOKEN_INFO{};
    std::uint8_t *frame = nullptr;
    if (!send(kGetTokenInfo, frame,
              [&](std::uint8_t *f) { put_u32(f, token_info::slot, slotID); })) {
      return CKR_DEVICE_ERROR;
    }
    using namespace token_info;
    std::memcpy(pInfo->label, frame + r_label, sizeof pInfo->label);
    std::memcpy(pInfo->manufacturerID, frame + r_manufacturer, sizeof pInfo->manufacturerID);
    std::memcpy(pInfo->model, frame + r_model, sizeof pInfo->model);
    std::memcpy(pInfo->serialNumber, frame + r_serial, sizeof pInfo->serialNumber);
    pInfo->flags = get_u32(frame, r_flags);
    // The session and memory figures go through counter() because the device may not know them;
    // the PIN limits below are taken as plain numbers.
    pInfo->ulMaxSessionCount = counter(frame, r_max_sessions);
    pInfo->ulSessionCount = counter(frame, r_sessions);
    pInfo->ulMaxRwSessionCount = counter(frame, r_max_rw_sessions);
    pInfo->ulRwSessionCount = counter(frame, r_rw_sessions);
    pInfo->ulMaxPinLen = get_u32(frame, r_max_pin);
    pInfo->ulMinPinLen = get_u32(frame, r_min_pin);
    pInfo->ulTotalPublicMemory = counter(frame, r_total_public);
    pInfo->ulFreePublicMemory = counter(frame, r_free_public);
    pInfo->ulTotalPrivateMemory = counter(frame, r_total_private);
    pInfo->ulFreePrivateMemory = counter(frame, r_free_private);
    pInfo->hardwareVersion = version_at(frame, r_hardware);
    pInfo->firmwareVersion = version_at(frame, r_firmware);

    std::tm utc{};
    hexra::link::utc_time(now, utc);
    char text[80];
    // Builds the 16 characters of utcTime, YYYYMMDDhhmmss and two zeros. tm_year counts from 1900
    // and tm_mon from 0, so 5 March 2024, 07:08:09 has tm_year 124 and tm_mon 2 and gives
    // 2024030507080900.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Copies exactly the field's 16 bytes, which leaves out the NUL snprintf added.
    std::memcpy(pInfo->utcTime, text, sizeof pInfo->utcTime);

    // Erased flash reads as 0xFF, so the label counts as unwritten only if each of its bytes is
    // 0xFF; a single other byte keeps the device's data. This has to run after the fields are
    // filled, because normalise_blank_token overwrites the label being tested.
    bool unwritten = true;
    for (CK_UTF8CHAR c : pInfo->label) unwritten = unwritten && c == 0xFF;
    if (unwritten) normalise_blank_token(*pInfo);
    return CKR_OK;
  });
}

HEXRA_API CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                   CK_ULONG_PTR pulCount) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    // Saved now because *pulCount is overwritten with the device's count before the two are
    // compared.
    const CK_ULONG capacity = pMechanismList != nullptr ? *pulCount : 0;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kGetMechanismList, frame, [&](std::uint8_t *f) {
      put_u32(f, mechanism_list::slot, slotID);
      // A list with capacity 0 still asks for the default capacity, so the reply can report a
      // count. If that count is 12, the caller gets *pulCount = 12 with CKR_BUFFER_TOO_SMALL and
      // can retry with enough room.
      put_u32(f, mechanism_list::capacity,
              pMechanismList == nullptr ? 0
              : capacity == 0           ? mechanism_list::default_capacity
                                        : capacity);
    });
    if (!ok) return CKR_DEVICE_ERROR;
    const CK_ULONG count = get_u32(frame, mechanism_list::r_count);
    // The count comes from the device and drives the reads from the frame below, so one beyond the
    // reply's room is refused before *pulCount is touched.
    if (count > mechanism_list::r_room) return CKR_DEVICE_ERROR;
    *pulCount = count;
    if (pMechanismList != nullptr && count != 0) {
      if (count > capacity) return CKR_BUFFER_TOO_SMALL;
      for (CK_ULONG i = 0; i < count; ++i) {
        // Each type is 4 bytes in the frame but a CK_ULONG in the caller's array, so the entries
        // are widened one by one and not copied as a block.
        pMechanismList[i] = get_u32(frame, mechanism_list::r_types + 4 * i);
      }
    }
    return reply_rv(kGetMechanismList, frame);
  });
}

HEXRA_API CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO_PTR pInfo) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kGetMechanismInfo, frame, [&](std::uint8_t *f) {
      put_u32(f, mechanism_info::slot, slotID);
      put_u32(f, mechanism_info::type, type);
    });
    if (!ok) return CKR_DEVICE_ERROR;
    // The fields are stored before the device's CK_RV is returned, so they mean something only
    // when the call gives CKR_OK.
    pInfo->ulMinKeySize = get_u32(frame, mechanism_info::r_min);
    pInfo->ulMaxKeySize = get_u32(frame, mechanism_info::r_max);
    pInfo->flags = get_u32(frame, mechanism_info::r_flags);
    return reply_rv(kGetMechanismInfo, frame);
  });
}

}  // extern "C"
