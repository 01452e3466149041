// The mechanisms the device offers, and a mechanism read from a request.
#include <algorithm>
#include <optional>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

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

// Pairs each ECDSA-with-hash mechanism with the digest name that keyed_init looks up in OpenSSL.
// The hash is computed on this side, so the token only needs plain CKM_ECDSA for these entries to
// work.
constexpr HashedEcdsa kHashedEcdsa[] = {
    {CKM_ECDSA_SHA1, "SHA1"},     {CKM_ECDSA_SHA224, "SHA224"}, {CKM_ECDSA_SHA256, "SHA256"},
    {CKM_ECDSA_SHA384, "SHA384"}, {CKM_ECDSA_SHA512, "SHA512"},
};

// Any answer but CKR_OK counts as not having the mechanism. A missing slot is different: any_slot
// throws a Refusal, which passes through here.
bool token_has(const Call &call, CK_MECHANISM_TYPE type) {
  CK_MECHANISM_INFO info{};
  return call.token.C_GetMechanismInfo(any_slot(call), type, &info) == CKR_OK;
}

}  // namespace

// The pointer leads into a constant table and stays valid for the whole run. nullptr means that
// the mechanism goes to the token as it is.
const HashedEcdsa *hashed_ecdsa(CK_MECHANISM_TYPE type) {
  for (const HashedEcdsa &m : kHashedEcdsa) {
    if (m.type == type) {
      return &m;
    }
  }
  return nullptr;
}

CK_SLOT_ID any_slot(const Call &call) {
  if (std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device)) {
    return *slot;
  }
  // With no slot recorded for the device, the first slot of the token's list is used. The null
  // buffer makes this first call report only the number of slots; CK_FALSE includes slots with no
  // token present.
  CK_ULONG count = 0;
  if (call.token.C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count == 0) {
    throw Refusal{CKR_DEVICE_ERROR};
  }
  std::vector<CK_SLOT_ID> slots(count);
  // The count is tested again after the second call because it can change between the two, and
  // slots[0] must be an entry that was filled in.
  if (call.token.C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK || count == 0) {
    throw Refusal{CKR_DEVICE_ERROR};
  }
  return slots[0];
}

std::vector<CK_MECHANISM_TYPE> offered(const Call &call) {
  std::vector<CK_MECHANISM_TYPE> out;
  for (CK_MECHANISM_TYPE type : kTableMechanisms) {
    if (token_has(call, type)) out.push_back(type);
  }
  // The token is asked about CKM_ECDSA alone, and a yes brings in the whole of kHashedEcdsa.
  if (token_has(call, CKM_ECDSA)) {
    for (const HashedEcdsa &m : kHashedEcdsa) out.push_back(m.type);
  }
  for (CK_MECHANISM_TYPE type : kPlainMechanisms) {
    if (token_has(call, type)) out.push_back(type);
  }
  return out;
}

// The list is built anew on each call, which asks the token about every table entry, so the answer
// follows the token's current state.
bool is_offered(const Call &call, CK_MECHANISM_TYPE type) {
  std::vector<CK_MECHANISM_TYPE> all = offered(call);
  return std::find(all.begin(), all.end(), type) != all.end();
}

Mechanism mechanism_at(const Call &call, const Fields &fields, std::size_t type_at,
                       std::uint32_t length, std::size_t param_at) {
  Mechanism m;
  m.mechanism.mechanism = fields.u32(type_at);
  if (!is_offered(call, m.mechanism.mechanism)) {
    throw Refusal{CKR_MECHANISM_INVALID};
  }
  if (length > wire::kAreaMax) {
    throw Refusal{CKR_MECHANISM_PARAM_INVALID};
  }
  // The parameter is copied and pParameter points into that copy, so the Mechanism must outlive
  // the token call that uses it. An empty parameter leaves the pointer and length as Mechanism
  // sets them up.
  std::span<const std::uint8_t> bytes = fields.bytes(param_at, length);
  m.param.assign(bytes.begin(), bytes.end());
  if (!m.param.empty()) {
    m.mechanism.pParameter = m.param.data();
    m.mechanism.ulParameterLen = m.param.size();
  }
  return m;
}

}  // namespace hexra::sim::p11
