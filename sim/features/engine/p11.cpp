// The PKCS#11 engine, features 0x0A-0x13, backed by the software token of
// p11_token.h. Every request carries the 256-byte request tag at [6] (the
// word of hexra_p11_tag.h, then zero bytes) and its arguments from [262];
// every reply is the call's fixed length with 32-bit little-endian fields and
// the CK_RV at the call's offset. Handles on the wire are the device's own
// 32-bit handles. The frame layouts are listed in sim/README.md.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "features/engine/common.h"
#include "features/engine/p11_token.h"
#include "features/features.h"
#include "hexra_p11_tag.h"

namespace hexra::sim {

namespace {

using namespace engine;
using namespace engine::p11;

constexpr std::uint8_t kFeatureAdmin = 0x0A;
constexpr std::uint8_t kFeatureSession = 0x0B;
constexpr std::uint8_t kFeatureKeys = 0x0C;
constexpr std::uint8_t kFeatureObjects = 0x0D;
constexpr std::uint8_t kFeatureSign = 0x0E;
constexpr std::uint8_t kFeatureVerify = 0x0F;
constexpr std::uint8_t kFeatureEncrypt = 0x10;
constexpr std::uint8_t kFeatureDecrypt = 0x11;
constexpr std::uint8_t kFeatureDigest = 0x12;
constexpr std::uint8_t kFeatureRandom = 0x13;

constexpr std::size_t kTagOffset = 6;
constexpr std::size_t kTagSize = 256;
// Arguments start behind the tag: 6 + 256 = 262. In most requests the first argument is the
// session handle or the slot, which is why session_at and check_slot both read here.
constexpr std::size_t kArgs = 262;
// The area size sets the frame lengths in the tables. Data at [274] ends at 274 + 1500 = 1774, and
// two closing bytes make the 1776 of a data frame.
constexpr std::size_t kArea = 1500;  // data, parameter and template areas
constexpr std::size_t kPinField = 128;
constexpr std::size_t kLabelSize = 32;
// The mechanism list runs from [262] in 4-byte entries, so 128 of them end at 774, where the count
// stands.
constexpr std::size_t kMaxMechanisms = 128;
// Found handles start at [266], so 14 of them end at 322, where the reply's CK_RV stands.
constexpr std::size_t kMaxFound = 14;
// The one slot the device presents.
constexpr std::uint32_t kSlotId = 0;

// ---- replies -------------------------------------------------------------------

// A reply of `total` bytes on the wire, written at frame offsets.
class Out {
 public:
  // The buffer holds only the payload, so the framing is taken off the total, and the writers
  // below subtract the header from each offset. This lets callers use the offsets of the frame
  // layouts. Fields that are not written stay zero.
  explicit Out(std::size_t total) : payload_(total - kFrameMinSize, 0) {}
  // Takes 64 bits so that a CK_RV, a CK_ULONG or a size can be passed directly, and writes the low
  // 32, lowest byte first. Values that may be larger go through count32 first.
  void u32(std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
      payload_[offset - kFrameHeaderSize + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  void bytes(std::size_t offset, std::span<const std::uint8_t> data) {
    std::copy(data.begin(), data.end(),
              payload_.begin() + static_cast<std::ptrdiff_t>(offset - kFrameHeaderSize));
  }
  void fill(std::size_t offset, std::size_t count, std::uint8_t value) {
    auto at = payload_.begin() + static_cast<std::ptrdiff_t>(offset - kFrameHeaderSize);
    std::fill(at, at + static_cast<std::ptrdiff_t>(count), value);
  }
  // Moves the buffer out, so an Out is finished once this has been called.
  Bytes take() { return std::move(payload_); }

 private:
  Bytes payload_;
};

// The 268-byte reply with the CK_RV at [262] and nothing else.
Bytes rv_reply(CK_RV rv) {
  Out out(268);
  out.u32(kArgs, rv);
  return out.take();
}

// The 1772-byte reply of an output: [262] length, [266] bytes, [1766] CK_RV.
Bytes output_last(CK_RV rv, std::span<const std::uint8_t> output) {
  Out out(1772);
  // Length and bytes are written only on success, so a failed call sends zeros whatever its buffer
  // held. The output may have at most 1,500 bytes: from [266] it then ends exactly where the CK_RV
  // starts at 1766.
  if (rv == CKR_OK) {
    out.u32(262, output.size());
    out.bytes(266, output);
  }
  out.u32(1766, rv);
  return out.take();
}

// The 1772-byte reply of an update with output: [262] CK_RV, [266] length,
// [270] bytes.
Bytes output_first(CK_RV rv, std::span<const std::uint8_t> output) {
  Out out(1772);
  out.u32(262, rv);
  // The CK_RV comes first here, which shifts the output by four bytes against output_last. The two
  // layouts are not interchangeable: only the cipher updates use this one.
  if (rv == CKR_OK) {
    out.u32(266, output.size());
    out.bytes(270, output);
  }
  return out.take();
}

// The 272-byte reply of a handle or a size: [262] the value (0 unless the
// call succeeded), [266] CK_RV.
Bytes handle_reply(CK_RV rv, std::uint32_t handle) {
  Out out(272);
  out.u32(262, rv == CKR_OK ? handle : 0);
  out.u32(266, rv);
  return out.take();
}

// ---- the device and its token ------------------------------------------------

struct Call {
  // The members are references to state that outlives the command, so a Call is cheap to build for
  // each request and must not outlive it.
  CK_FUNCTION_LIST &token;
  Device &device;
  StateStore &store;
};

Call call_of(FeatureContext &context) {
  return {token_library(context.state), device_local<Device>(context.state), context.state};
}

// Answers a CK_RV from inside a command.
struct Failed {
  // Thrown when the request reached the engine but the PKCS#11 call fails. It becomes a normal
  // reply carrying the CK_RV, whereas a Refusal is thrown with a status code instead.
  CK_RV rv;
};

CK_SESSION_HANDLE session_at(const Call &call, const Fields &fields) {
  // Translates the host's 32-bit session handle into the token's own. Commands call this first as
  // a rule, so an unknown session is reported ahead of faults in the other arguments.
  std::optional<CK_ULONG> inner = call.device.sessions.find(fields.u32(kArgs));
  if (!inner) {
    throw Failed{CKR_SESSION_HANDLE_INVALID};
  }
  return *inner;
}

CK_OBJECT_HANDLE object_at(const Call &call, const Fields &fields, std::size_t offset,
                           CK_RV unknown = CKR_OBJECT_HANDLE_INVALID) {
  // The caller chooses the error for an unknown handle, since PKCS#11 has separate codes for an
  // object, a key, a wrapping key and an unwrapping key.
  std::optional<CK_ULONG> inner = call.device.objects.find(fields.u32(offset));
  if (!inner) {
    throw Failed{unknown};
  }
  return *inner;
}

void check_slot(const Fields &fields) {
  if (fields.u32(kArgs) != kSlotId) {
    throw Failed{CKR_SLOT_ID_INVALID};
  }
}

CK_SLOT_ID token_slot(const Call &call) {
  // A device without a token slot has not been initialised yet, so session commands fail here
  // until init_token has succeeded.
  std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device);
  if (!slot) {
    throw Failed{CKR_TOKEN_NOT_RECOGNIZED};
  }
  return *slot;
}

// A PIN field of 128 bytes and its length elsewhere in the frame.
SecretBytes pin_at(const Fields &fields, std::size_t field, std::size_t length) {
  // The length is checked against the field before the bytes are read, so a count of 129 is
  // refused and does not take in the length field behind the PIN. A zero length gives an empty
  // PIN, which is left to the token to judge.
  std::uint32_t count = fields.u32(length);
  if (count > kPinField) {
    throw Failed{CKR_PIN_LEN_RANGE};
  }
  return SecretBytes(fields.bytes(field, count));
}

// Wraps a command whose failures are CK_RVs into a reply of the call's kind.
template <Bytes (*Run)(const Call &, const Fields &), Bytes (*OnFail)(CK_RV)>
Bytes guarded(FeatureContext &context, const Fields &fields) {
  Call call = call_of(context);
  try {
    // Only Failed is caught. Exceptions for faults of the simulator itself, such as a missing
    // digest, pass through to the caller of the command.
    return Run(call, fields);
  } catch (const Failed &failed) {
    // OnFail must build a reply of the same layout as Run's, because the host looks for the CK_RV
    // at the offset that belongs to the call.
    return OnFail(failed.rv);
  }
}

// ---- mechanisms ----------------------------------------------------------------

// The mechanisms of the module's exported table; each is offered when the
// token has it.
constexpr CK_MECHANISM_TYPE kTableMechanisms[] = {
    CKM_SHA224,       CKM_SHA256,          CKM_SHA384,
    CKM_SHA512,       CKM_SHA224_HMAC,     CKM_SHA256_HMAC,
    CKM_SHA384_HMAC,  CKM_SHA512_HMAC,     CKM_GENERIC_SECRET_KEY_GEN,
    CKM_AES_KEY_GEN,  CKM_AES_ECB,         CKM_AES_CBC,
    CKM_AES_CBC_PAD,  CKM_EC_KEY_PAIR_GEN, CKM_ECDSA,
    CKM_ECDH1_DERIVE,
};

// Further mechanisms whose parameters are plain bytes, offered when the token
// has them.
constexpr CK_MECHANISM_TYPE kPlainMechanisms[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN,
    CKM_RSA_PKCS,
    CKM_SHA1_RSA_PKCS,
    CKM_SHA224_RSA_PKCS,
    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,
    CKM_RSA_PKCS_PSS,
    CKM_SHA1_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
    CKM_AES_CTR,
    CKM_AES_KEY_WRAP,
    CKM_AES_KEY_WRAP_PAD,
    CKM_SHA_1,
};

// ECDSA with a hash: the engine hashes, the token signs with CKM_ECDSA.
struct HashedEcdsa {
  // The host sees these types as ordinary mechanisms, but the token never receives them:
  // keyed_init starts CKM_ECDSA there and keeps a running hash of its own.
  CK_MECHANISM_TYPE type;
  const char *digest;  // OpenSSL's name
};

constexpr HashedEcdsa kHashedEcdsa[] = {
    {CKM_ECDSA_SHA1, "SHA1"},     {CKM_ECDSA_SHA224, "SHA224"}, {CKM_ECDSA_SHA256, "SHA256"},
    {CKM_ECDSA_SHA384, "SHA384"}, {CKM_ECDSA_SHA512, "SHA512"},
};

const HashedEcdsa *hashed_ecdsa(CK_MECHANISM_TYPE type) {
  for (const HashedEcdsa &m : kHashedEcdsa) {
    if (m.type == type) {
      return &m;
    }
  }
  // Null means the token handles the mechanism itself. Callers use the result both as a yes or no
  // and for the digest name.
  return nullptr;
}

// Any slot of the library: mechanism information is the same for all tokens.
CK_SLOT_ID any_slot(const Call &call) {
  // The device's own slot is preferred. Without one, the library's first slot serves, so that
  // mechanisms can be listed before the token has been initialised.
  if (std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device)) {
    return *slot;
  }
  CK_ULONG count = 0;
  // First call with no buffer to learn the count, second call to fill a vector of that size. The
  // count is checked again because the second call may report fewer slots, and slots[0] needs one.
  if (call.token.C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count == 0) {
    throw Failed{CKR_DEVICE_ERROR};
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (call.token.C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK || count == 0) {
    throw Failed{CKR_DEVICE_ERROR};
  }
  return slots[0];
}

bool token_has(const Call &call, CK_MECHANISM_TYPE type) {
  CK_MECHANISM_INFO info{};
  return call.token.C_GetMechanismInfo(any_slot(call), type, &info) == CKR_OK;
}

// The order is fixed: the table's mechanisms, the hashed ECDSA types, then the plain ones. The
// three tables hold 16, 5 and 17 entries, so at most 38 come out, well inside the 128 places of
// the reply.
std::vector<CK_MECHANISM_TYPE> offered(const Call &call) {
  std::vector<CK_MECHANISM_TYPE> out;
  for (CK_MECHANISM_TYPE type : kTableMechanisms) {
    if (token_has(call, type)) out.push_back(type);
  }
  // The hashed types depend on plain ECDSA alone, since the engine computes the hashes and the
  // token only signs the digest.
  if (token_has(call, CKM_ECDSA)) {
    for (const HashedEcdsa &m : kHashedEcdsa) out.push_back(m.type);
  }
  for (CK_MECHANISM_TYPE type : kPlainMechanisms) {
    if (token_has(call, type)) out.push_back(type);
  }
  return out;
}

// Rebuilds the whole list for a single question, so what the host may use is by construction what
// get_mechanism_list shows it.
bool is_offered(const Call &call, CK_MECHANISM_TYPE type) {
  std::vector<CK_MECHANISM_TYPE> all = offered(call);
  return std::find(all.begin(), all.end(), type) != all.end();
}

// A mechanism from the frame: type at `type_at`, parameter of `length` bytes
// at `param_at`. The parameter bytes stay in `param`.
struct Mechanism {
  // mechanism.pParameter points into the heap buffer of `param`. Moving a Mechanism keeps that
  // buffer and the pointer with it; a copy would still point into the original's buffer, which may
  // be gone.
  CK_MECHANISM mechanism{};
  Bytes param;
};

Mechanism mechanism_at(const Call &call, const Fields &fields, std::size_t type_at,
                       std::uint32_t length, std::size_t param_at) {
  Mechanism m;
  m.mechanism.mechanism = fields.u32(type_at);
  // The type is checked before the parameter length, so an unknown mechanism with an oversized
  // parameter answers CKR_MECHANISM_INVALID.
  if (!is_offered(call, m.mechanism.mechanism)) {
    throw Failed{CKR_MECHANISM_INVALID};
  }
  if (length > kArea) {
    throw Failed{CKR_MECHANISM_PARAM_INVALID};
  }
  std::span<const std::uint8_t> bytes = fields.bytes(param_at, length);
  m.param.assign(bytes.begin(), bytes.end());
  // With no parameter the pointer stays null and the length zero, the PKCS#11 form for a mechanism
  // that has none.
  if (!m.param.empty()) {
    m.mechanism.pParameter = m.param.data();
    m.mechanism.ulParameterLen = m.param.size();
  }
  return m;
}

// ---- templates -----------------------------------------------------------------

// The attribute types whose CK_ULONG values go out as 4 bytes.
constexpr CK_ATTRIBUTE_TYPE kNarrowed[] = {
    CKA_CLASS,
    CKA_KEY_TYPE,
    CKA_VALUE_LEN,
    CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
};

bool narrowed(CK_ATTRIBUTE_TYPE type) {
  // The test is used in both directions: template_at widens these types on the way in and
  // get_attribute_value shortens them on the way out. Types outside the list travel with their
  // bytes unchanged.
  return std::find(std::begin(kNarrowed), std::end(kNarrowed), type) != std::end(kNarrowed);
}

// Attribute records (type, length, value) read into a template whose values
// point into `values`. A narrowed type sent with 4 bytes is widened.
struct Template {
  // Each attribute's pValue points into the heap buffer of the matching entry of `values`. A
  // Template may be moved but not copied, and it must live until the token call that uses it has
  // returned.
  std::vector<CK_ATTRIBUTE> attributes;
  std::vector<Bytes> values;

  CK_ATTRIBUTE *data() { return attributes.empty() ? nullptr : attributes.data(); }
  CK_ULONG size() const { return attributes.size(); }
};

Template template_at(std::span<const std::uint8_t> area, std::uint32_t count,
                     std::size_t *used = nullptr) {
  Template t;
  t.values.reserve(count);
  std::size_t at = 0;
  auto u32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(area[i]) | static_cast<std::uint32_t>(area[i + 1]) << 8 |
           static_cast<std::uint32_t>(area[i + 2]) << 16 |
           static_cast<std::uint32_t>(area[i + 3]) << 24;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never passes the end of the area, so the subtraction cannot wrap. Both tests compare
    // with what is left instead of adding the sent length to `at`.
    if (area.size() - at < 8) {
      throw Failed{CKR_TEMPLATE_INCONSISTENT};
    }
    CK_ATTRIBUTE_TYPE type = u32(at);
    std::uint32_t length = u32(at + 4);
    at += 8;
    if (area.size() - at < length) {
      throw Failed{CKR_TEMPLATE_INCONSISTENT};
    }
    Bytes value(area.begin() + static_cast<std::ptrdiff_t>(at),
                area.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    // CK_ULONG is 8 bytes on 64-bit Linux while the host may send 4. Zero bytes appended at the
    // end are the high-order ones on a little-endian machine, so 03 00 00 00 stays 3. A value sent
    // with another length is passed on as it is.
    if (narrowed(type) && value.size() == 4) {
      value.resize(sizeof(CK_ULONG), 0);
    }
    t.values.push_back(std::move(value));
    t.attributes.push_back(
        {type, t.values.back().empty() ? nullptr : t.values.back().data(), t.values.back().size()});
  }
  // `used` tells take_template where the next records begin. A caller that passes none ignores
  // bytes left over after the last record.
  if (used != nullptr) {
    *used = at;
  }
  return t;
}

// Records of `length` bytes at `offset`, within the area of the frame.
std::span<const std::uint8_t> records_at(const Fields &fields, std::size_t offset,
                                         std::uint32_t length) {
  if (length > kArea) {
    throw Failed{CKR_TEMPLATE_INCONSISTENT};
  }
  return fields.bytes(offset, length);
}

// The device handle of a new token object; an object that gets none is
// destroyed again.
std::uint32_t issue_object(const Call &call, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE inner) {
  // On kNoRoom the new object is destroyed in the token, since the host would have no handle to
  // reach it. Callers put the result straight into the reply, so kNoRoom then goes out as the
  // handle with CKR_OK beside it.
  std::uint32_t handle = call.device.objects.issue(inner);
  if (handle == kNoRoom) {
    call.token.C_DestroyObject(session, inner);
  }
  return handle;
}

// ---- 0x0A: slot, token, mechanisms, PINs ---------------------------------------

constexpr std::string_view kTokenManufacturer = "Hexra";
constexpr std::string_view kTokenModel = "Hexra HSM";

void put_padded(Out &out, std::size_t offset, std::size_t size, std::string_view text) {
  // PKCS#11 text fields are filled with blanks and have no terminating zero. The blanks go in
  // first and the text over them; a text longer than the field is cut to its size.
  out.fill(offset, size, ' ');
  out.bytes(offset, std::span(reinterpret_cast<const std::uint8_t *>(text.data()),
                              std::min(text.size(), size)));
}

Bytes get_slot_list(FeatureContext &, const Fields &) {
  Out out(276);
  out.u32(262, kSlotId);
  out.u32(266, 1);
  out.u32(270, CKR_OK);
  return out.take();
}

Bytes get_slot_info(FeatureContext &context, const Fields &fields) {
  Out out(376);
  // An unknown slot gets a reply of zeros, because this command and get_token_info do not run
  // through guarded.
  if (fields.u32(kArgs) != kSlotId) {
    return out.take();
  }
  put_padded(out, 266, 64, "Hexra HSM token slot");
  put_padded(out, 330, 32, "Hexra");
  out.u32(362, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
  std::uint16_t firmware = context.device.tolk.protocol;
  // A CK_VERSION is the major byte followed by the minor, so the firmware's high byte goes first,
  // the opposite of the low-byte-first integer fields around it.
  out.bytes(366, std::array<std::uint8_t, 2>{1, 0});
  out.bytes(368, std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(firmware >> 8),
                                             static_cast<std::uint8_t>(firmware)});
  return out.take();
}

// CK_ULONG counts narrowed to 32 bits: unavailable or effectively infinite
// values become 0xFFFFFFFF.
std::uint32_t count32(CK_ULONG value) {
  return value > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(value);
}

Bytes get_token_info(FeatureContext &context, const Fields &fields) {
  Out out(432);
  if (fields.u32(kArgs) != kSlotId) {
    return out.take();
  }
  Call call = call_of(context);
  std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device);
  CK_TOKEN_INFO info{};
  if (!slot || call.token.C_GetTokenInfo(*slot, &info) != CKR_OK) {
    // A token never initialised: its information area is unwritten.
    out.fill(266, kLabelSize, 0xFF);
    put_padded(out, 298, 32, kTokenManufacturer);
    put_padded(out, 330, 16, kTokenModel);
    out.u32(362, CKF_RNG | CKF_LOGIN_REQUIRED);
    // Marks the ten count fields as unavailable, [366] to [402]. The two writes after it must stay
    // behind the loop: they replace the maximum and minimum PIN length at [382] and [386], which
    // are the fifth and sixth counts.
    for (std::size_t at = 366; at < 406; at += 4) out.u32(at, 0xFFFFFFFF);
    out.u32(382, kPinField);
    out.u32(386, 4);
    return out.take();
  }
  // The device names itself; label, serial, flags and counts are the token's.
  out.bytes(266, info.label);
  put_padded(out, 298, 32, kTokenManufacturer);
  put_padded(out, 330, 16, kTokenModel);
  out.bytes(346, info.serialNumber);
  out.u32(362, info.flags);
  // The order is that of the wire fields from [366] in steps of four, so entry 4, the maximum PIN
  // length, lands at 366 + 16 = 382, the same place as for a token never initialised.
  const CK_ULONG counts[] = {info.ulMaxSessionCount,    info.ulSessionCount,
                             info.ulMaxRwSessionCount,  info.ulRwSessionCount,
                             info.ulMaxPinLen,          info.ulMinPinLen,
                             info.ulTotalPublicMemory,  info.ulFreePublicMemory,
                             info.ulTotalPrivateMemory, info.ulFreePrivateMemory};
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    out.u32(366 + 4 * i, count32(counts[i]));
  }
  out.bytes(406,
            std::array<std::uint8_t, 2>{info.hardwareVersion.major, info.hardwareVersion.minor});
  out.bytes(408,
            std::array<std::uint8_t, 2>{info.firmwareVersion.major, info.firmwareVersion.minor});
  return out.take();
}

Bytes mechanism_list_failed(CK_RV rv) {
  Out out(784);
  out.u32(778, rv);
  return out.take();
}

Bytes get_mechanism_list(const Call &call, const Fields &fields) {
  check_slot(fields);
  std::vector<CK_MECHANISM_TYPE> all = offered(call);
  std::uint32_t capacity = fields.u32(266);
  // A capacity of 0 places no limit and gets the full list. With 38 offered and a capacity of 10,
  // the reply carries the first 10 types, the count 38 and CKR_BUFFER_TOO_SMALL, so the host
  // learns the size for its next try.
  CK_RV rv = capacity != 0 && capacity < all.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  std::size_t shown = std::min<std::size_t>(rv == CKR_OK ? all.size() : capacity, kMaxMechanisms);
  Out out(784);
  for (std::size_t i = 0; i < shown; ++i) {
    out.u32(262 + 4 * i, all[i]);
  }
  // The total is the number offered, not the number shown, so it stays right when the list was
  // cut.
  out.u32(774, all.size());
  out.u32(778, rv);
  return out.take();
}

Bytes mechanism_info_failed(CK_RV rv) {
  Out out(280);
  out.u32(274, rv);
  return out.take();
}

Bytes get_mechanism_info(const Call &call, const Fields &fields) {
  check_slot(fields);
  CK_MECHANISM_TYPE type = fields.u32(266);
  if (!is_offered(call, type)) {
    throw Failed{CKR_MECHANISM_INVALID};
  }
  CK_MECHANISM_INFO info{};
  // The token does not know the hashed ECDSA types as offered here, so their key sizes and flags
  // are those of CKM_ECDSA.
  CK_RV rv =
      call.token.C_GetMechanismInfo(any_slot(call), hashed_ecdsa(type) ? CKM_ECDSA : type, &info);
  if (rv != CKR_OK) {
    throw Failed{rv};
  }
  Out out(280);
  out.u32(262, count32(info.ulMinKeySize));
  out.u32(266, count32(info.ulMaxKeySize));
  out.u32(270, info.flags | CKF_HW);  // the device does the work
  out.u32(274, CKR_OK);
  return out.take();
}

Bytes init_token(const Call &call, const Fields &fields) {
  check_slot(fields);
  SecretBytes pin = pin_at(fields, 266, 394);
  // The label is copied out of the frame because C_InitToken takes a writable pointer. It always
  // has 32 bytes and no terminating zero; the padding is the host's business.
  std::array<std::uint8_t, kLabelSize> label{};
  std::span<const std::uint8_t> sent = fields.bytes(398, kLabelSize);
  std::copy(sent.begin(), sent.end(), label.begin());
  std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device);
  // The first initialisation has no slot to name and goes through init_new_token. Later ones
  // reinitialise the slot the device already has, and the token then checks the PIN against its
  // security officer's.
  if (!slot) {
    return rv_reply(init_new_token(call.store, call.device, pin.span(), label));
  }
  CK_RV rv = call.token.C_InitToken(*slot, const_cast<std::uint8_t *>(pin.span().data()),
                                    pin.size(), label.data());
  // Handles are dropped only on success, because a refused initialisation leaves the objects in
  // place. The session table needs no such step: PKCS#11 refuses to initialise a token while
  // sessions are open on it.
  if (rv == CKR_OK) {
    // The token drops its objects; their handles go with them.
    call.device.objects.clear();
  }
  return rv_reply(rv);
}

Bytes init_pin(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  SecretBytes pin = pin_at(fields, 266, 394);
  return rv_reply(
      call.token.C_InitPIN(session, const_cast<std::uint8_t *>(pin.span().data()), pin.size()));
}

Bytes set_pin(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  // Each PIN field is followed by its own length: the old PIN at [266] with its length at [394],
  // the new one at [398] with its length at [526]. Both are checked before the token sees either.
  SecretBytes old_pin = pin_at(fields, 266, 394);
  SecretBytes new_pin = pin_at(fields, 398, 526);
  return rv_reply(call.token.C_SetPIN(
      session, const_cast<std::uint8_t *>(old_pin.span().data()), old_pin.size(),
      const_cast<std::uint8_t *>(new_pin.span().data()), new_pin.size()));
}

constexpr EngineCommand kAdminCommands[] = {
    {0, 269, get_slot_list},
    {1, 268, get_slot_info},
    {2, 268, get_token_info},
    {5, 272, guarded<get_mechanism_list, mechanism_list_failed>},
    {6, 272, guarded<get_mechanism_info, mechanism_info_failed>},
    {7, 432, guarded<init_token, rv_reply>},
    {8, 400, guarded<init_pin, rv_reply>},
    {9, 532, guarded<set_pin, rv_reply>},
};

// ---- 0x0B: sessions and login --------------------------------------------------

Bytes open_failed(CK_RV rv) { return handle_reply(rv, 0); }

Bytes open_session(const Call &call, const Fields &fields) {
  CK_SLOT_ID slot = token_slot(call);
  CK_SESSION_HANDLE inner = 0;
  // The flags take 8 bytes at [262], in the place where most other requests have a session handle.
  // They reach the token unchanged, which decides whether they are valid.
  CK_RV rv = call.token.C_OpenSession(slot, fields.u64(262), nullptr, nullptr, &inner);
  if (rv != CKR_OK) {
    return handle_reply(rv, 0);
  }
  std::uint32_t handle = call.device.sessions.issue(inner);
  // A session that gets no handle is closed again at once. Otherwise it would stay open in the
  // token with no way for the host to close it by itself.
  if (handle == kNoRoom) {
    call.token.C_CloseSession(inner);
    return handle_reply(CKR_SESSION_COUNT, 0);
  }
  return handle_reply(CKR_OK, handle);
}

// Drops the handle along with any running hash. The hashes are keyed by the host's handle, so an
// entry left behind could be picked up by a later session that receives the same number.
void forget_session(const Call &call, std::uint32_t handle) {
  call.device.sessions.drop(handle);
  call.device.hashed_sign.erase(handle);
  call.device.hashed_verify.erase(handle);
}

Bytes close_session(const Call &call, const Fields &fields) {
  CK_RV rv = call.token.C_CloseSession(session_at(call, fields));
  // The handle is also dropped when the token no longer knows the session, so that the two tables
  // agree again. Other errors keep it, and the host can try once more.
  if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID) {
    forget_session(call, fields.u32(kArgs));
  }
  return rv_reply(rv);
}

Bytes close_all_sessions(const Call &call, const Fields &fields) {
  check_slot(fields);
  CK_RV rv = call.token.C_CloseAllSessions(token_slot(call));
  // The token has closed all sessions on the slot, so the handles and both maps of running hashes
  // are emptied together. Object handles stay as they are.
  if (rv == CKR_OK) {
    call.device.sessions.clear();
    call.device.hashed_sign.clear();
    call.device.hashed_verify.clear();
  }
  return rv_reply(rv);
}

Bytes session_info_failed(CK_RV rv) {
  Out out(284);
  out.u32(278, rv);
  return out.take();
}

Bytes get_session_info(const Call &call, const Fields &fields) {
  CK_SESSION_INFO info{};
  CK_RV rv = call.token.C_GetSessionInfo(session_at(call, fields), &info);
  Out out(284);
  if (rv == CKR_OK) {
    // The reply names the device's slot 0 and not info.slotID, which is the software token's own
    // number and would mean nothing to the host.
    out.u32(262, kSlotId);
    out.u32(266, info.state);
    out.u32(270, info.flags);
    out.u32(274, info.ulDeviceError);
  }
  out.u32(278, rv);
  return out.take();
}

Bytes login(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  SecretBytes pin = pin_at(fields, 270, 398);
  // The user type at [266] goes to the token unchecked by the engine, so a bad type is answered by
  // the token's own CK_RV.
  return rv_reply(call.token.C_Login(session, fields.u32(266),
                                     const_cast<std::uint8_t *>(pin.span().data()), pin.size()));
}

Bytes logout(const Call &call, const Fields &fields) {
  return rv_reply(call.token.C_Logout(session_at(call, fields)));
}

constexpr EngineCommand kSessionCommands[] = {
    {0, 272, guarded<open_session, open_failed>},
    {1, 268, guarded<close_session, rv_reply>},
    {2, 268, guarded<close_all_sessions, rv_reply>},
    {3, 268, guarded<get_session_info, session_info_failed>},
    {6, 404, guarded<login, rv_reply>},
    {7, 268, guarded<logout, rv_reply>},
};

// ---- 0x0D: objects and search --------------------------------------------------

Bytes create_object(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  // The attribute count is at [266] and the length of the records in bytes at [270]. The length
  // bounds the reading, and the count says how many records must be found within it.
  Template t = template_at(records_at(fields, 274, fields.u32(270)), fields.u32(266));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_CreateObject(session, t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return handle_reply(rv, 0);
  }
  return handle_reply(CKR_OK, issue_object(call, session, inner));
}

Bytes destroy_object(const Call &call, const Fields &fields) {
  CK_RV rv = call.token.C_DestroyObject(session_at(call, fields), object_at(call, fields, 266));
  // The handle is released only after the token has destroyed the object; after a refusal it still
  // refers to a living object.
  if (rv == CKR_OK) {
    call.device.objects.drop(fields.u32(266));
  }
  return rv_reply(rv);
}

Bytes get_object_size(const Call &call, const Fields &fields) {
  CK_ULONG size = 0;
  CK_RV rv =
      call.token.C_GetObjectSize(session_at(call, fields), object_at(call, fields, 266), &size);
  return handle_reply(rv, count32(size));
}

Bytes attribute_value_failed(CK_RV rv) {
  Out out(1776);
  out.u32(1770, rv);
  return out.take();
}

// Result records for the query records: each value no longer than the length
// asked for (a longer one fails the call with CKR_BUFFER_TOO_SMALL), the
// narrowed types as 4 bytes, and no value bytes where none were asked for.
Bytes get_attribute_value(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  CK_OBJECT_HANDLE object = object_at(call, fields, 266);
  std::uint32_t count = fields.u32(270);
  // Query records are 8 bytes each, so at most 187 fit: 187 * 8 = 1496, while 188 need 1504. The
  // product is formed in 64 bits, so a huge count cannot wrap round to a small one.
  if (static_cast<std::uint64_t>(count) * 8 > kArea) {
    throw Failed{CKR_ARGUMENTS_BAD};
  }
  std::vector<CK_ATTRIBUTE> query(count);
  std::vector<std::uint32_t> wanted(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    query[i] = {fields.u32(278 + 8 * i), nullptr, 0};
    wanted[i] = fields.u32(282 + 8 * i);
  }
  // With null value pointers the token only reports each length. One attribute that is unknown or
  // may not be read makes this call return an error, and the whole command fails with it, without
  // partial results.
  CK_RV rv = call.token.C_GetAttributeValue(session, object, query.data(), count);
  if (rv != CKR_OK) {
    throw Failed{rv};
  }
  std::vector<Bytes> values(count);
  // Buffers are sized from the lengths just reported, and the second call fills them. An attribute
  // with no bytes keeps a null pointer.
  for (std::uint32_t i = 0; i < count; ++i) {
    values[i].resize(query[i].ulValueLen);
    query[i].pValue = values[i].empty() ? nullptr : values[i].data();
  }
  rv = call.token.C_GetAttributeValue(session, object, query.data(), count);
  if (rv != CKR_OK) {
    throw Failed{rv};
  }
  Out out(1776);
  std::size_t at = 270;
  const std::size_t end = 1770;
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes &value = values[i];
    // The shortening happens before the length is compared and reported, so a host that asks for 4
    // bytes of CKA_CLASS gets them although the token returned a CK_ULONG.
    if (narrowed(query[i].type) && value.size() == sizeof(CK_ULONG)) {
      value.resize(4);
    }
    // A wanted length of 0 asks for the size alone: the record then has the type and the true
    // length but no bytes. The host must apply the same rule to find where the next record begins.
    bool with_value = wanted[i] != 0 && !value.empty();
    if (with_value && value.size() > wanted[i]) {
      throw Failed{CKR_BUFFER_TOO_SMALL};
    }
    // Records share the 1,500 bytes from [270] to [1770]. `at` never passes `end`, so the
    // subtraction does not wrap; a record that does not fit fails the call before any of it is
    // written.
    if (end - at < 8 + (with_value ? value.size() : 0)) {
      throw Failed{CKR_BUFFER_TOO_SMALL};
    }
    out.u32(at, query[i].type);
    out.u32(at + 4, value.size());
    at += 8;
    if (with_value) {
      out.bytes(at, value);
      at += value.size();
    }
    // Attribute values can be key material, so the local copy is wiped once it has gone into the
    // reply.
    OPENSSL_cleanse(value.data(), value.size());
  }
  out.u32(262, count);
  out.u32(266, 1);
  out.u32(1770, CKR_OK);
  return out.take();
}

Bytes set_attribute_value(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  CK_OBJECT_HANDLE object = object_at(call, fields, 266);
  Template t = template_at(records_at(fields, 278, fields.u32(274)), fields.u32(270));
  return rv_reply(call.token.C_SetAttributeValue(session, object, t.data(), t.size()));
}

Bytes find_objects_init(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  // An empty template gives a null pointer and a count of 0, which PKCS#11 takes as a search for
  // all objects. The search stays open in the session until find_objects_final.
  Template t = template_at(records_at(fields, 274, fields.u32(270)), fields.u32(266));
  return rv_reply(call.token.C_FindObjectsInit(session, t.data(), t.size()));
}

Bytes find_failed(CK_RV rv) {
  Out out(328);
  out.u32(322, rv);
  return out.take();
}

Bytes find_objects(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  // Asking for more than 14 is no error: the request is cut to what the reply can hold. The host
  // calls again until the count comes back as 0.
  CK_ULONG most = std::min<CK_ULONG>(fields.u32(266), kMaxFound);
  std::array<CK_OBJECT_HANDLE, kMaxFound> found{};
  CK_ULONG count = 0;
  CK_RV rv = call.token.C_FindObjects(session, found.data(), most, &count);
  if (rv != CKR_OK) {
    throw Failed{rv};
  }
  Out out(328);
  std::size_t shown = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    // The token's handles are exchanged for the device's own before they go out, so that later
    // commands can look them up through object_at.
    std::uint32_t handle = call.device.objects.issue(found[i]);
    if (handle == kNoRoom) {
      throw Failed{CKR_DEVICE_MEMORY};
    }
    out.u32(266 + 4 * shown++, handle);
  }
  out.u32(262, shown);
  out.u32(322, CKR_OK);
  return out.take();
}

Bytes find_objects_final(const Call &call, const Fields &fields) {
  return rv_reply(call.token.C_FindObjectsFinal(session_at(call, fields)));
}

constexpr EngineCommand kObjectCommands[] = {
    {0, 1776, guarded<create_object, open_failed>},
    {2, 272, guarded<destroy_object, rv_reply>},
    {3, 272, guarded<get_object_size, open_failed>},
    {4, 1780, guarded<get_attribute_value, attribute_value_failed>},
    {5, 1780, guarded<set_attribute_value, rv_reply>},
    {6, 1776, guarded<find_objects_init, rv_reply>},
    {7, 272, guarded<find_objects, find_failed>},
    {8, 268, guarded<find_objects_final, rv_reply>},
};

// ---- 0x0E-0x12: operations -----------------------------------------------------

// The data of a data frame: its length at [270] (also for the calls that send
// it once), the bytes at [274].
std::span<const std::uint8_t> data_at(const Fields &fields) {
  std::uint32_t length = fields.u32(270);
  // The check precedes the read, which keeps the view inside the 1,500-byte area. verify_final
  // uses the same frame with the signature in place of the data.
  if (length > kArea) {
    throw Failed{CKR_DATA_LEN_RANGE};
  }
  return fields.bytes(274, length);
}

// The token's functions take non-const pointers even for input they only read. The cast exists for
// that and must not be used for a buffer the call writes to.
CK_BYTE_PTR in(std::span<const std::uint8_t> data) {
  return const_cast<std::uint8_t *>(data.data());
}

// A keyed init's mechanism: type [266], parameter length [270], parameter [282].
Mechanism keyed_mechanism(const Call &call, const Fields &fields) {
  // The parameter starts at [282] because the key handle occupies [274] in between. digest_init
  // has no key, so its parameter begins at [278].
  return mechanism_at(call, fields, 266, fields.u32(270), 282);
}

using KeyedInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);

Bytes keyed_init(const Call &call, const Fields &fields, KeyedInit run,
                 std::map<std::uint32_t, HashedOperation> *hashed) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  Mechanism m = keyed_mechanism(call, fields);
  CK_OBJECT_HANDLE key = object_at(call, fields, 274, CKR_KEY_HANDLE_INVALID);
  // The cipher commands pass no map, which turns the ECDSA-with-a-hash path off for them.
  const HashedEcdsa *with_hash = hashed ? hashed_ecdsa(m.mechanism.mechanism) : nullptr;
  if (with_hash == nullptr) {
    // A hash left by an earlier init in this session is discarded, since sign and verify take the
    // existence of an entry as the sign that the engine does the hashing.
    if (hashed) hashed->erase(fields.u32(kArgs));
    return rv_reply(run(session, &m.mechanism, key));
  }
  if (!m.param.empty()) {
    throw Failed{CKR_MECHANISM_PARAM_INVALID};
  }
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  // Plain ECDSA is started in the token right away, so an unsuitable key is reported at init and
  // not at the end. The token then waits for a single call with the finished digest.
  CK_RV rv = run(session, &ecdsa, key);
  if (rv == CKR_OK) {
    // The entry is made only after the token accepted the key. A digest name unknown to OpenSSL
    // makes the init call fail and ends in an exception, because the table is at fault and not the
    // host.
    MdCtx hash(EVP_MD_CTX_new());
    if (!hash ||
        EVP_DigestInit_ex(hash.get(), EVP_get_digestbyname(with_hash->digest), nullptr) != 1) {
      throw std::runtime_error("no digest for ECDSA with a hash");
    }
    (*hashed)[fields.u32(kArgs)] = HashedOperation{std::move(hash)};
  }
  return rv_reply(rv);
}

HashedOperation *hashed_of(std::map<std::uint32_t, HashedOperation> &ops, const Fields &fields) {
  auto at = ops.find(fields.u32(kArgs));
  // The map is keyed by the host's session handle, not the token's. The pointer is good only until
  // the entry is erased, so callers finish with the operation first.
  return at == ops.end() ? nullptr : &at->second;
}

void feed(HashedOperation &op, std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(op.hash.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

Bytes finish(HashedOperation &op) {
  // Room for the longest digest is taken and then cut to the real length, for example 64 bytes
  // down to 32 for SHA-256. The context cannot be fed again after this.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_DigestFinal_ex(op.hash.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("digest final failed");
  }
  digest.resize(length);
  return digest;
}

// Runs a call that writes up to 1,500 bytes of output.
template <class F>
std::pair<CK_RV, Bytes> with_output(F &&run) {
  // The token always gets a real buffer and its size, so PKCS#11 treats the call as the operation
  // itself and not as a question for the output length.
  Bytes output(kArea);
  CK_ULONG length = output.size();
  CK_RV rv = run(output.data(), &length);
  // On failure the output is emptied, so what the token may have left in the buffer does not
  // travel on. On success it is cut to the length the token reported.
  output.resize(rv == CKR_OK ? std::min<CK_ULONG>(length, kArea) : 0);
  return {rv, std::move(output)};
}

Bytes output_failed(CK_RV rv) { return output_last(rv, {}); }
Bytes update_failed(CK_RV rv) { return output_first(rv, {}); }

// Signing, 0x0E.

Bytes sign_init(const Call &call, const Fields &fields) {
  return keyed_init(call, fields, call.token.C_SignInit, &call.device.hashed_sign);
}

Bytes sign_hashed(const Call &call, CK_SESSION_HANDLE session, const Fields &fields,
                  HashedOperation &op) {
  // The digest is taken before the entry is erased, because `op` refers into the map and dangles
  // afterwards. Erasing comes before the token call, so the hash is gone whether or not the
  // signature succeeds.
  Bytes digest = finish(op);
  call.device.hashed_sign.erase(fields.u32(kArgs));
  auto [rv, signature] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_Sign(session, digest.data(), digest.size(), out, length);
  });
  return output_last(rv, signature);
}

Bytes sign(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  if (HashedOperation *op = hashed_of(call.device.hashed_sign, fields)) {
    // A single-part sign is an update and a final in one: the data goes into the hash and the
    // digest to the token. Data already fed by sign_update is included.
    feed(*op, data);
    return sign_hashed(call, session, fields, *op);
  }
  auto [rv, signature] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_Sign(session, in(data), data.size(), out, length);
  });
  return output_last(rv, signature);
}

Bytes sign_update(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  if (HashedOperation *op = hashed_of(call.device.hashed_sign, fields)) {
    // The token sees nothing of the data here, because CKM_ECDSA has no multi-part form; its
    // C_SignUpdate would refuse. The engine answers CKR_OK on its own.
    feed(*op, data);
    return rv_reply(CKR_OK);
  }
  return rv_reply(call.token.C_SignUpdate(session, in(data), data.size()));
}

Bytes sign_final(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  if (HashedOperation *op = hashed_of(call.device.hashed_sign, fields)) {
    // Even the multi-part final ends in C_Sign, not C_SignFinal, since for the token this is a
    // single-part signature over the digest.
    return sign_hashed(call, session, fields, *op);
  }
  auto [rv, signature] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_SignFinal(session, out, length);
  });
  return output_last(rv, signature);
}

constexpr EngineCommand kSignCommands[] = {
    {0, 1784, guarded<sign_init, rv_reply>},
    {1, 1776, guarded<sign, output_failed>},
    {2, 1776, guarded<sign_update, rv_reply>},
    {4, 268, guarded<sign_final, output_failed>},
};

// Verification, 0x0F.

Bytes verify_init(const Call &call, const Fields &fields) {
  return keyed_init(call, fields, call.token.C_VerifyInit, &call.device.hashed_verify);
}

Bytes verify_hashed(const Call &call, CK_SESSION_HANDLE session, const Fields &fields,
                    HashedOperation &op, std::span<const std::uint8_t> signature) {
  // The same order as in sign_hashed: finish the hash, then erase the entry that `op` refers to.
  // The result of the comparison reaches the host as the token's CK_RV.
  Bytes digest = finish(op);
  call.device.hashed_verify.erase(fields.u32(kArgs));
  return rv_reply(
      call.token.C_Verify(session, digest.data(), digest.size(), in(signature), signature.size()));
}

Bytes verify(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::uint32_t data_length = fields.u32(266);
  std::uint32_t signature_length = fields.u32(270);
  // Data and signature share one area, so their sum is limited. It is formed in 64 bits: two
  // lengths of 0x80000000 would add up to 0 in 32 bits and pass.
  if (static_cast<std::uint64_t>(data_length) + signature_length > kArea) {
    throw Failed{CKR_DATA_LEN_RANGE};
  }
  std::span<const std::uint8_t> data = fields.bytes(278, data_length);
  // The signature follows the data with no gap. With 100 bytes of data it starts at 278 + 100 =
  // 378.
  std::span<const std::uint8_t> signature = fields.bytes(278 + data_length, signature_length);
  if (HashedOperation *op = hashed_of(call.device.hashed_verify, fields)) {
    feed(*op, data);
    return verify_hashed(call, session, fields, *op, signature);
  }
  return rv_reply(
      call.token.C_Verify(session, in(data), data.size(), in(signature), signature.size()));
}

Bytes verify_update(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  if (HashedOperation *op = hashed_of(call.device.hashed_verify, fields)) {
    feed(*op, data);
    return rv_reply(CKR_OK);
  }
  return rv_reply(call.token.C_VerifyUpdate(session, in(data), data.size()));
}

Bytes verify_final(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> signature = data_at(fields);
  if (HashedOperation *op = hashed_of(call.device.hashed_verify, fields)) {
    return verify_hashed(call, session, fields, *op, signature);
  }
  return rv_reply(call.token.C_VerifyFinal(session, in(signature), signature.size()));
}

constexpr EngineCommand kVerifyCommands[] = {
    {0, 1784, guarded<verify_init, rv_reply>},
    {1, 1780, guarded<verify, rv_reply>},
    {2, 1776, guarded<verify_update, rv_reply>},
    {4, 1776, guarded<verify_final, rv_reply>},
};

// Encryption, 0x10, and decryption, 0x11: the same four calls.

struct CipherCalls {
  // The table lets one set of templates serve both directions. `single` and `update` have the same
  // signature, so swapping them in an initialiser would compile; the order here has to match
  // encrypt_calls and decrypt_calls.
  KeyedInit init;
  CK_RV (*single)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  CK_RV (*update)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  CK_RV (*final)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
};

CipherCalls encrypt_calls(const Call &call) {
  return {call.token.C_EncryptInit, call.token.C_Encrypt, call.token.C_EncryptUpdate,
          call.token.C_EncryptFinal};
}

CipherCalls decrypt_calls(const Call &call) {
  return {call.token.C_DecryptInit, call.token.C_Decrypt, call.token.C_DecryptUpdate,
          call.token.C_DecryptFinal};
}

template <CipherCalls (*Calls)(const Call &)>
Bytes cipher_init(const Call &call, const Fields &fields) {
  // Calls is a template argument, so each direction becomes a plain function that fits guarded.
  // The function pointers themselves are read from the token's list when the command runs.
  return keyed_init(call, fields, Calls(call).init, nullptr);
}

template <CipherCalls (*Calls)(const Call &)>
Bytes cipher_single(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return Calls(call).single(session, in(data), data.size(), out, length);
  });
  return output_last(rv, output);
}

template <CipherCalls (*Calls)(const Call &)>
Bytes cipher_update(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return Calls(call).update(session, in(data), data.size(), out, length);
  });
  // An update may legitimately return no bytes, for instance while the token holds back an
  // incomplete block; the reply then has CKR_OK and length 0.
  return output_first(rv, output);
}

template <CipherCalls (*Calls)(const Call &)>
Bytes cipher_final(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  // Delivers what the token still holds, such as the padded last block of CKM_AES_CBC_PAD, and
  // takes no input beyond the session.
  auto [rv, output] = with_output(
      [&](CK_BYTE_PTR out, CK_ULONG *length) { return Calls(call).final(session, out, length); });
  return output_last(rv, output);
}

constexpr EngineCommand kEncryptCommands[] = {
    {0, 1784, guarded<cipher_init<encrypt_calls>, rv_reply>},
    {1, 1776, guarded<cipher_single<encrypt_calls>, output_failed>},
    {2, 1776, guarded<cipher_update<encrypt_calls>, update_failed>},
    {4, 268, guarded<cipher_final<encrypt_calls>, output_failed>},
};

constexpr EngineCommand kDecryptCommands[] = {
    {0, 1784, guarded<cipher_init<decrypt_calls>, rv_reply>},
    {1, 1776, guarded<cipher_single<decrypt_calls>, output_failed>},
    {2, 1776, guarded<cipher_update<decrypt_calls>, update_failed>},
    {4, 268, guarded<cipher_final<decrypt_calls>, output_failed>},
};

// Digesting, 0x12.

Bytes digest_init(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  Mechanism m = mechanism_at(call, fields, 266, fields.u32(270), 278);
  // Plain digests run entirely in the token, so the engine keeps no state for them; the maps of
  // running hashes serve ECDSA alone.
  return rv_reply(call.token.C_DigestInit(session, &m.mechanism));
}

Bytes digest(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_Digest(session, in(data), data.size(), out, length);
  });
  return output_last(rv, output);
}

Bytes digest_update(const Call &call, const Fields &fields) {
  std::span<const std::uint8_t> data = data_at(fields);
  return rv_reply(call.token.C_DigestUpdate(session_at(call, fields), in(data), data.size()));
}

Bytes digest_final(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_DigestFinal(session, out, length);
  });
  return output_last(rv, output);
}

constexpr EngineCommand kDigestCommands[] = {
    {0, 1780, guarded<digest_init, rv_reply>},
    {1, 1776, guarded<digest, output_failed>},
    {2, 1776, guarded<digest_update, rv_reply>},
    {4, 268, guarded<digest_final, output_failed>},
};

// ---- 0x0C: keys ----------------------------------------------------------------

// Parameter and records in one area of `area_length` bytes at `at`: the
// parameter's `param_length` bytes first.
struct Area {
  // Both views point into the request and are valid only while it is. `rest` holds what follows
  // the parameter: attribute records, or the wrapped key and then the records.
  std::span<const std::uint8_t> param;
  std::span<const std::uint8_t> rest;
};

Area area_at(const Fields &fields, std::size_t at, std::uint32_t area_length,
             std::uint32_t param_length) {
  // The parameter must lie within the area, or first() and subspan() below would go out of bounds.
  // It may fill the area completely, which leaves `rest` empty.
  if (area_length > kArea || param_length > area_length) {
    throw Failed{CKR_ARGUMENTS_BAD};
  }
  std::span<const std::uint8_t> area = fields.bytes(at, area_length);
  return {area.first(param_length), area.subspan(param_length)};
}

Mechanism mechanism_with(const Call &call, const Fields &fields, std::span<const std::uint8_t> p) {
  Mechanism m;
  m.mechanism.mechanism = fields.u32(266);
  // The hashed ECDSA types are refused although they are offered: key commands hand the type
  // straight to the token, and those types exist only in the engine's sign and verify.
  if (!is_offered(call, m.mechanism.mechanism) || hashed_ecdsa(m.mechanism.mechanism)) {
    throw Failed{CKR_MECHANISM_INVALID};
  }
  m.param.assign(p.begin(), p.end());
  if (!m.param.empty()) {
    m.mechanism.pParameter = m.param.data();
    m.mechanism.ulParameterLen = m.param.size();
  }
  return m;
}

// Records of `count` attributes from the start of `area`, which then holds
// what follows them.
Template take_template(std::span<const std::uint8_t> &area, std::uint32_t count) {
  std::size_t used = 0;
  Template t = template_at(area, count, &used);
  // The caller's view is moved past the records just read. This is what lets generate_key_pair
  // read two templates one after the other from a single area.
  area = area.subspan(used);
  return t;
}

Bytes generate_key(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::uint32_t param_length = fields.u32(270);
  // The area holds the mechanism parameter and then the attribute records. With an area of 40
  // bytes and a parameter of 16, the records have the remaining 24.
  Area area = area_at(fields, 282, fields.u32(278), param_length);
  Mechanism m = mechanism_with(call, fields, area.param);
  Template t = take_template(area.rest, fields.u32(274));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_GenerateKey(session, &m.mechanism, t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return handle_reply(rv, 0);
  }
  return handle_reply(CKR_OK, issue_object(call, session, inner));
}

Bytes pair_reply(CK_RV rv, std::uint32_t public_key, std::uint32_t private_key) {
  // Both handles are zero unless the call succeeded, and the CK_RV stands at [270] behind them.
  Out out(276);
  if (rv == CKR_OK) {
    out.u32(262, public_key);
    out.u32(266, private_key);
  }
  out.u32(270, rv);
  return out.take();
}

Bytes pair_failed(CK_RV rv) { return pair_reply(rv, 0, 0); }

Bytes generate_key_pair(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  Area area = area_at(fields, 286, fields.u32(282), fields.u32(270));
  Mechanism m = mechanism_with(call, fields, area.param);
  // The two templates must be taken in this order, since the public key's records come first and
  // each call consumes its own part of the area.
  Template public_template = take_template(area.rest, fields.u32(274));
  Template private_template = take_template(area.rest, fields.u32(278));
  CK_OBJECT_HANDLE public_key = 0;
  CK_OBJECT_HANDLE private_key = 0;
  CK_RV rv = call.token.C_GenerateKeyPair(session, &m.mechanism, public_template.data(),
                                          public_template.size(), private_template.data(),
                                          private_template.size(), &public_key, &private_key);
  if (rv != CKR_OK) {
    return pair_failed(rv);
  }
  std::uint32_t outer_public = issue_object(call, session, public_key);
  std::uint32_t outer_private = issue_object(call, session, private_key);
  if (outer_public == kNoRoom || outer_private == kNoRoom) {
    // Neither key is kept when one of them gets no handle.
    for (auto [outer, inner] :
         {std::pair{outer_public, public_key}, std::pair{outer_private, private_key}}) {
      if (outer != kNoRoom) {
        call.token.C_DestroyObject(session, inner);
        call.device.objects.drop(outer);
      }
    }
  }
  return pair_reply(CKR_OK, outer_public == kNoRoom ? kNoRoom : outer_public,
                    outer_private == kNoRoom || outer_public == kNoRoom ? kNoRoom : outer_private);
}

Bytes wrap_key(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::uint32_t param_length = fields.u32(270);
  if (param_length > kArea) {
    throw Failed{CKR_MECHANISM_PARAM_INVALID};
  }
  // Wrapping needs no template, so its area holds the parameter alone and is read directly instead
  // of through area_at.
  Mechanism m = mechanism_with(call, fields, fields.bytes(286, param_length));
  // The two handles have separate error codes, so the host can tell which of the keys is unknown.
  CK_OBJECT_HANDLE wrapping = object_at(call, fields, 274, CKR_WRAPPING_KEY_HANDLE_INVALID);
  CK_OBJECT_HANDLE key = object_at(call, fields, 278, CKR_KEY_HANDLE_INVALID);
  auto [rv, wrapped] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_WrapKey(session, &m.mechanism, wrapping, key, out, length);
  });
  return output_last(rv, wrapped);
}

Bytes unwrap_key(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::uint32_t param_length = fields.u32(270);
  std::uint32_t wrapped_length = fields.u32(278);
  Area area = area_at(fields, 290, fields.u32(286), param_length);
  // `rest` is what the parameter left over, so the wrapped key is measured against that and not
  // against the whole area. Without this check, first() and subspan() could be called with too
  // large a count.
  if (wrapped_length > area.rest.size()) {
    throw Failed{CKR_ARGUMENTS_BAD};
  }
  Mechanism m = mechanism_with(call, fields, area.param);
  CK_OBJECT_HANDLE unwrapping = object_at(call, fields, 274, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  std::span<const std::uint8_t> wrapped = area.rest.first(wrapped_length);
  // The attribute records begin directly behind the wrapped key. A parameter of 8 bytes and a
  // wrapped key of 40 put them at byte 48 of the area.
  std::span<const std::uint8_t> records = area.rest.subspan(wrapped_length);
  Template t = take_template(records, fields.u32(282));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_UnwrapKey(session, &m.mechanism, unwrapping, in(wrapped), wrapped.size(),
                                    t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return handle_reply(rv, 0);
  }
  return handle_reply(CKR_OK, issue_object(call, session, inner));
}

std::uint32_t u32_of(std::span<const std::uint8_t> b, std::size_t at) {
  // Fails the call instead of reading past the end. Success also tells the caller that at least at
  // + 4 bytes exist, and derive_key relies on this for its subtractions.
  if (b.size() < at + 4) {
    throw Failed{CKR_MECHANISM_PARAM_INVALID};
  }
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Bytes derive_key(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  Area area = area_at(fields, 286, fields.u32(282), fields.u32(270));
  // The parameter is left out at first, because the wire form for ECDH is a packed record and must
  // be turned into the C structure below.
  Mechanism m = mechanism_with(call, fields, {});
  CK_OBJECT_HANDLE base = object_at(call, fields, 274, CKR_KEY_HANDLE_INVALID);
  CK_ECDH1_DERIVE_PARAMS ecdh{};
  // These two buffers are declared outside the branch because the ECDH structure points into them
  // and has to remain valid until C_DeriveKey returns.
  Bytes shared;
  Bytes public_data;
  if (m.mechanism.mechanism == CKM_ECDH1_DERIVE && !area.param.empty()) {
    // kdf, shared data length and bytes, public data length and bytes.
    std::span<const std::uint8_t> p = area.param;
    ecdh.kdf = u32_of(p, 0);
    std::uint32_t shared_length = u32_of(p, 4);
    // The read at offset 4 has shown that there are at least 8 bytes, so p.size() - 8 does not
    // wrap.
    if (shared_length > p.size() - 8) throw Failed{CKR_MECHANISM_PARAM_INVALID};
    shared.assign(p.begin() + 8, p.begin() + 8 + shared_length);
    std::uint32_t public_length = u32_of(p, 8 + shared_length);
    // The public data must fill the rest exactly. With no shared data and a 65-byte point, the
    // parameter is 12 + 65 = 77 bytes; a longer or shorter one is refused.
    if (public_length != p.size() - 12 - shared_length) {
      throw Failed{CKR_MECHANISM_PARAM_INVALID};
    }
    public_data.assign(p.begin() + 12 + shared_length, p.end());
    ecdh.ulSharedDataLen = shared.size();
    ecdh.pSharedData = shared.empty() ? nullptr : shared.data();
    ecdh.ulPublicDataLen = public_data.size();
    ecdh.pPublicData = public_data.empty() ? nullptr : public_data.data();
    m.mechanism.pParameter = &ecdh;
    m.mechanism.ulParameterLen = sizeof ecdh;
  } else if (!area.param.empty()) {
    // Other mechanisms take their parameter as plain bytes. An ECDH request with an empty
    // parameter skips both branches and reaches the token without one.
    m.param.assign(area.param.begin(), area.param.end());
    m.mechanism.pParameter = m.param.data();
    m.mechanism.ulParameterLen = m.param.size();
  }
  Template t = take_template(area.rest, fields.u32(278));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_DeriveKey(session, &m.mechanism, base, t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return handle_reply(rv, 0);
  }
  return handle_reply(CKR_OK, issue_object(call, session, inner));
}

constexpr EngineCommand kKeyCommands[] = {
    {0, 1784, guarded<generate_key, open_failed>},
    {1, 1788, guarded<generate_key_pair, pair_failed>},
    {2, 1788, guarded<wrap_key, output_failed>},
    {3, 1792, guarded<unwrap_key, open_failed>},
    {4, 1788, guarded<derive_key, open_failed>},
};

// ---- 0x13: random numbers ------------------------------------------------------

Bytes generate_random(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = session_at(call, fields);
  std::uint32_t length = fields.u32(266);
  if (length > kArea) {
    throw Failed{CKR_DATA_LEN_RANGE};
  }
  // An empty request still reaches the token (its session check), with a
  // buffer: an empty vector's data() may be null, which the token refuses.
  Bytes random(std::max<std::size_t>(length, 1));
  CK_RV rv = call.token.C_GenerateRandom(session, random.data(), length);
  // Takes away the spare byte of an empty request, so the reply reports length 0 and not 1.
  random.resize(length);
  return output_last(rv, random);
}

constexpr EngineCommand kRandomCommands[] = {
    {1, 272, guarded<generate_random, output_failed>},
};

// ---- dispatch ------------------------------------------------------------------

// The request tag: the build's word, then zero bytes.
bool tag_valid(const Request &request) {
  // The payload starts with the tag, so a frame with less than 256 bytes of it cannot match, and
  // the comparison below has enough bytes to read.
  if (request.payload.size() < kTagSize) {
    return false;
  }
  // The rest of the tag is compared as well: after the word, each remaining byte must be zero.
  std::array<std::uint8_t, kTagSize> expected{};
  constexpr std::string_view kWord = HEXRA_P11_TAG;
  std::copy(kWord.begin(), kWord.end(), expected.begin());
  return std::equal(expected.begin(), expected.end(), request.payload.begin());
}

template <const auto &Table>
Reply handle(FeatureContext &context, const Request &request) {
  if (!tag_valid(request)) {
    // Frames too short to hold a tag fail the length check instead.
    for (const EngineCommand &command : Table) {
      // A wrong tag is reported only when the sub-command exists and the frame has its exact
      // length. With any other frame the request goes on to dispatch_engine, so an unknown command
      // or wrong length is not hidden behind a tag error.
      if (command.sub == request.sub && request.payload.size() + kFrameMinSize == command.total) {
        return {st::kWrongRequestTag, {}};
      }
    }
  }
  return dispatch_engine(Table, context, request);
}

// Ties the three layout constants together: a change to the tag's place or size that forgets kArgs
// stops the build instead of shifting the arguments.
static_assert(kTagOffset + kTagSize == kArgs);

}  // namespace

void register_p11_feature(Dispatcher &dispatcher) {
  // Each table gives its own instance of handle, so the tag check applies to all ten features
  // without the handlers repeating it.
  dispatcher.add(kFeatureAdmin, handle<kAdminCommands>);
  dispatcher.add(kFeatureSession, handle<kSessionCommands>);
  dispatcher.add(kFeatureKeys, handle<kKeyCommands>);
  dispatcher.add(kFeatureObjects, handle<kObjectCommands>);
  dispatcher.add(kFeatureSign, handle<kSignCommands>);
  dispatcher.add(kFeatureVerify, handle<kVerifyCommands>);
  dispatcher.add(kFeatureEncrypt, handle<kEncryptCommands>);
  dispatcher.add(kFeatureDecrypt, handle<kDecryptCommands>);
  dispatcher.add(kFeatureDigest, handle<kDigestCommands>);
  dispatcher.add(kFeatureRandom, handle<kRandomCommands>);
}

}  // namespace hexra::sim
