// Feature 0x0C: key generation, wrapping, unwrapping and derivation; feature
// 0x13: random numbers.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

// Parameter and records in one area of `area_length` bytes at `at`: the
// parameter's `param_length` bytes first.
struct Area {
  std::span<const std::uint8_t> param;
  std::span<const std::uint8_t> rest;
};

// Both lengths come from the frame, so they are checked before the area is cut. With area_length
// 40 and param_length 16, param is the first 16 bytes and rest the 24 after them; both are views,
// not copies.
Area area_at(const Fields &fields, std::size_t at, std::uint32_t area_length,
             std::uint32_t param_length) {
  // Equality passes: a parameter may fill the area and leave rest empty. Without the second test
  // first() and subspan() would run past the span, which is undefined.
  if (area_length > wire::kAreaMax || param_length > area_length) {
    throw Refusal{CKR_ARGUMENTS_BAD};
  }
  std::span<const std::uint8_t> area = fields.bytes(at, area_length);
  return {area.first(param_length), area.subspan(param_length)};
}

// The mechanism of type at `type_at` with the parameter `p`.
Mechanism mechanism_with(const Call &call, const Fields &fields, std::size_t type_at,
                         std::span<const std::uint8_t> p) {
  Mechanism m;
  m.mechanism.mechanism = fields.u32(type_at);
  // For the hashed ECDSA types the engine hashes, not the token, so one is refused here even when
  // the device offers it.
  if (!is_offered(call, m.mechanism.mechanism) || hashed_ecdsa(m.mechanism.mechanism)) {
    throw Refusal{CKR_MECHANISM_INVALID};
  }
  // Copied because CK_MECHANISM points to mutable data. Returning m moves the vector or builds it
  // in place, so pParameter keeps pointing at the right buffer; a copy of m would point into the
  // original's. Without bytes the pointer stays null and the length 0.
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
  // The caller's span moves on past the records just read, so templates must be taken in the order
  // in which the frame holds them.
  area = area.subspan(used);
  return t;
}

constexpr auto generate_key_reply = handle_reply<wire::kGenerateKey, wire::generate_key::r_key>;

// The checks run in the order session, area lengths, mechanism, template, and the first to fail
// decides the CK_RV; guarded turns its Refusal into a reply of the usual length.
Bytes generate_key(const Call &call, const Fields &fields) {
  namespace at = wire::generate_key;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  std::uint32_t param_length = fields.u32(at::parameter_length);
  Area area = area_at(fields, at::area, fields.u32(at::area_length), param_length);
  Mechanism m = mechanism_with(call, fields, at::mechanism, area.param);
  Template t = take_template(area.rest, fields.u32(at::count));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_GenerateKey(session, &m.mechanism, t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return generate_key_reply(rv, 0);
  }
  // The token has made the key by now. If it gets no device handle, the reply still carries
  // CKR_OK, with kNoRoom in the key field.
  return generate_key_reply(CKR_OK, issue_object(call, session, inner));
}

Bytes pair_reply(CK_RV rv, std::uint32_t public_key, std::uint32_t private_key) {
  Out out(wire::kGenerateKeyPair.reply);
  if (rv == CKR_OK) {
    out.u32(wire::generate_pair::r_public, public_key);
    out.u32(wire::generate_pair::r_private, private_key);
  }
  out.u32(wire::kGenerateKeyPair.rv, rv);
  return out.take();
}

Bytes pair_failed(CK_RV rv) { return pair_reply(rv, 0, 0); }

Bytes generate_key_pair(const Call &call, const Fields &fields) {
  namespace at = wire::generate_pair;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  Area area =
      area_at(fields, at::area, fields.u32(at::area_length), fields.u32(at::parameter_length));
  Mechanism m = mechanism_with(call, fields, at::mechanism, area.param);
  // One area holds the parameter, the public records and the private records. The public template
  // must be taken first, since only reading it shows where the private records begin.
  Template public_template = take_template(area.rest, fields.u32(at::public_count));
  Template private_template = take_template(area.rest, fields.u32(at::private_count));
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
      // issue_object has already destroyed a key that got no handle. Only the other one is left to
      // undo, in the token and in the device's handle table; if both got none, there is nothing to
      // do.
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
  namespace at = wire::wrap_key;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  std::uint32_t param_length = fields.u32(at::parameter_length);
  // The parameter has the area to itself here, so area_at is not used and the bound is checked
  // before the bytes are read.
  if (param_length > wire::kAreaMax) {
    throw Refusal{CKR_MECHANISM_PARAM_INVALID};
  }
  Mechanism m =
      mechanism_with(call, fields, at::mechanism, fields.bytes(at::parameter, param_length));
  CK_OBJECT_HANDLE wrapping =
      object_at(call, fields, at::wrapping_key, CKR_WRAPPING_KEY_HANDLE_INVALID);
  CK_OBJECT_HANDLE key = object_at(call, fields, at::key, CKR_KEY_HANDLE_INVALID);
  // with_output lends a buffer of 1500 bytes and passes that size in length. After a failure
  // wrapped is empty and the reply carries only the CK_RV.
  auto [rv, wrapped] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_WrapKey(session, &m.mechanism, wrapping, key, out, length);
  });
  return output_last<wire::kWrapKey>(rv, wrapped);
}

constexpr auto unwrap_key_reply = handle_reply<wire::kUnwrapKey, wire::unwrap_key::r_key>;

Bytes unwrap_key(const Call &call, const Fields &fields) {
  namespace at = wire::unwrap_key;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  std::uint32_t param_length = fields.u32(at::parameter_length);
  std::uint32_t wrapped_length = fields.u32(at::wrapped_length);
  Area area = area_at(fields, at::area, fields.u32(at::area_length), param_length);
  // Measured against what the parameter leaves, not the whole area. With area_length 76, a 16-byte
  // parameter and 40 wrapped bytes, 60 bytes remain, the 40 fit, and the last 20 are the records.
  if (wrapped_length > area.rest.size()) {
    throw Refusal{CKR_ARGUMENTS_BAD};
  }
  Mechanism m = mechanism_with(call, fields, at::mechanism, area.param);
  CK_OBJECT_HANDLE unwrapping =
      object_at(call, fields, at::unwrapping_key, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  std::span<const std::uint8_t> wrapped = area.rest.first(wrapped_length);
  std::span<const std::uint8_t> records = area.rest.subspan(wrapped_length);
  Template t = take_template(records, fields.u32(at::count));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_UnwrapKey(session, &m.mechanism, unwrapping, in(wrapped), wrapped.size(),
                                    t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return unwrap_key_reply(rv, 0);
  }
  return unwrap_key_reply(CKR_OK, issue_object(call, session, inner));
}

// Reads a little-endian word: the bytes 78 56 34 12 give 0x12345678. The casts keep the top byte's
// shift out of signed int.
std::uint32_t u32_of(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() < at + wire::kWordSize) {
    throw Refusal{CKR_MECHANISM_PARAM_INVALID};
  }
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

constexpr auto derive_key_reply = handle_reply<wire::kDeriveKey, wire::derive_key::r_key>;

Bytes derive_key(const Call &call, const Fields &fields) {
  namespace at = wire::derive_key;
  namespace ecdh_at = wire::ecdh_params;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  Area area =
      area_at(fields, at::area, fields.u32(at::area_length), fields.u32(at::parameter_length));
  // Called without the parameter, to check the type only: for ECDH the flattened bytes must first
  // become a native struct.
  Mechanism m = mechanism_with(call, fields, at::mechanism, {});
  CK_OBJECT_HANDLE base = object_at(call, fields, at::base_key, CKR_KEY_HANDLE_INVALID);
  CK_ECDH1_DERIVE_PARAMS ecdh{};
  // These buffers and ecdh are declared outside the branch because the mechanism points into them
  // until C_DeriveKey returns.
  Bytes shared;
  Bytes public_data;
  if (m.mechanism.mechanism == CKM_ECDH1_DERIVE && !area.param.empty()) {
    std::span<const std::uint8_t> p = area.param;
    ecdh.kdf = u32_of(p, ecdh_at::kdf);
    std::uint32_t shared_length = u32_of(p, ecdh_at::shared_length);
    // The subtraction cannot wrap: reading the length at offset 4 has proved that p holds at least
    // 8 bytes.
    if (shared_length > p.size() - ecdh_at::shared) throw Refusal{CKR_MECHANISM_PARAM_INVALID};
    // With 16 shared bytes the public length is at 24 and the public data at 28, so 65 bytes of
    // public data need a parameter of exactly 93 bytes.
    const std::size_t public_length_at = ecdh_at::shared + shared_length;
    const std::size_t public_at = public_length_at + wire::kWordSize;
    std::span<const std::uint8_t> shared_bytes = p.subspan(ecdh_at::shared, shared_length);
    shared.assign(shared_bytes.begin(), shared_bytes.end());
    std::uint32_t public_length = u32_of(p, public_length_at);
    // Reading the public length has proved that p reaches public_at, so this cannot wrap either.
    // Both a cut-off tail and extra bytes are refused.
    if (public_length != p.size() - public_at) {
      throw Refusal{CKR_MECHANISM_PARAM_INVALID};
    }
    std::span<const std::uint8_t> public_bytes = p.subspan(public_at);
    public_data.assign(public_bytes.begin(), public_bytes.end());
    ecdh.ulSharedDataLen = shared.size();
    // An empty vector's data() need not be null, so absent data is passed as an explicit null
    // pointer.
    ecdh.pSharedData = shared.empty() ? nullptr : shared.data();
    ecdh.ulPublicDataLen = public_data.size();
    ecdh.pPublicData = public_data.empty() ? nullptr : public_data.data();
    m.mechanism.pParameter = &ecdh;
    m.mechanism.ulParameterLen = sizeof ecdh;
  } else if (!area.param.empty()) {
    m.param.assign(area.param.begin(), area.param.end());
    m.mechanism.pParameter = m.param.data();
    m.mechanism.ulParameterLen = m.param.size();
  }
  Template t = take_template(area.rest, fields.u32(at::count));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_DeriveKey(session, &m.mechanism, base, t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return derive_key_reply(rv, 0);
  }
  return derive_key_reply(CKR_OK, issue_object(call, session, inner));
}

// Each command is paired with a failure reply of its own call, so a refusal has the same length
// and CK_RV offset as a success.
constexpr EngineCommand kKeyCommands[] = {
    command(wire::kGenerateKey,
            guarded<generate_key, handle_failed<wire::kGenerateKey, wire::generate_key::r_key>>),
    command(wire::kGenerateKeyPair, guarded<generate_key_pair, pair_failed>),
    command(wire::kWrapKey, guarded<wrap_key, output_failed<wire::kWrapKey>>),
    command(wire::kUnwrapKey,
            guarded<unwrap_key, handle_failed<wire::kUnwrapKey, wire::unwrap_key::r_key>>),
    command(wire::kDeriveKey,
            guarded<derive_key, handle_failed<wire::kDeriveKey, wire::derive_key::r_key>>),
};

// ---- 0x13: random numbers ------------------------------------------------------

Bytes generate_random(const Call &call, const Fields &fields) {
  namespace at = wire::random_args;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  std::uint32_t length = fields.u32(at::length);
  if (length > wire::kAreaMax) {
    throw Refusal{CKR_DATA_LEN_RANGE};
  }
  // An empty request still reaches the token (its session check), with a
  // buffer: an empty vector's data() may be null, which the token refuses.
  Bytes random(std::max<std::size_t>(length, 1));
  CK_RV rv = call.token.C_GenerateRandom(session, random.data(), length);
  // Drops the spare byte of an empty request, so the reply gives length 0.
  random.resize(length);
  return output_last<wire::kGenerateRandom>(rv, random);
}

constexpr EngineCommand kRandomCommands[] = {
    command(wire::kGenerateRandom, guarded<generate_random, output_failed<wire::kGenerateRandom>>),
};

}  // namespace

void register_keys(Dispatcher &dispatcher) {
  dispatcher.add(wire::kKeys, handle<kKeyCommands>);
  dispatcher.add(wire::kRandom, handle<kRandomCommands>);
}

}  // namespace hexra::sim::p11
