// Features 0x0E-0x12: signing, verification, encryption, decryption and
// digesting, each as init, one-shot, update and final call.
#include <array>
#include <map>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

// The data of a data frame: its second length field (also for the calls that
// send it once), then the bytes.
std::span<const std::uint8_t> data_at(const Fields &fields) {
  std::uint32_t length = fields.u32(wire::data_args::length_again);
  // The length is checked before any bytes are taken, and too long a frame is answered with
  // CKR_DATA_LEN_RANGE. A length of 0 passes.
  if (length > wire::kAreaMax) {
    throw Refusal{CKR_DATA_LEN_RANGE};
  }
  return fields.bytes(wire::data_args::data, length);
}

CK_SESSION_HANDLE data_session(const Call &call, const Fields &fields) {
  return session_at(call, fields, wire::data_args::session);
}

// The session of a final call, its one argument.
CK_SESSION_HANDLE final_session(const Call &call, const Fields &fields) {
  return session_at(call, fields, wire::kSessionArg);
}

using KeyedInit = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using HashedOperations = std::map<std::uint32_t, HashedOperation>;

// The init of call C with its mechanism and key; the ECDSA-with-hash
// mechanisms start a hash kept in `hashed` when that is given.
template <const wire::Call &C>
Bytes keyed_init(const Call &call, const Fields &fields, KeyedInit run, HashedOperations *hashed) {
  namespace at = wire::keyed_init_args;
  // Session, mechanism and key are looked up in this order, which decides the error reported when
  // several are wrong. All three come before any change to `hashed`, so a refused request leaves a
  // running hash alone.
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  Mechanism m =
      mechanism_at(call, fields, at::mechanism, fields.u32(at::parameter_length), at::parameter);
  CK_OBJECT_HANDLE key = object_at(call, fields, at::key, CKR_KEY_HANDLE_INVALID);
  // The cipher features pass no map, so for them every mechanism goes straight to the token.
  const HashedEcdsa *with_hash = hashed ? hashed_ecdsa(m.mechanism.mechanism) : nullptr;
  if (with_hash == nullptr) {
    // A new operation without a local hash replaces whatever this session had. A leftover entry
    // would make the later update and final calls feed the old hash when they should go to the
    // token. The map is keyed by the handle from the request, not by the token's session.
    if (hashed) hashed->erase(fields.u32(at::session));
    return rv_reply<C>(run(session, &m.mechanism, key));
  }
  // These mechanisms take no parameter, and the token's init below gets none, so one that was sent
  // is refused and not silently ignored.
  if (!m.param.empty()) {
    throw Refusal{CKR_MECHANISM_PARAM_INVALID};
  }
  // The token is started with plain CKM_ECDSA and never sees the hash mechanism. For
  // CKM_ECDSA_SHA256 the data is hashed here, and the 32-byte digest is what the token signs or
  // verifies at the end.
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_RV rv = run(session, &ecdsa, key);
  // The hash is stored only after the token has accepted the key. If the token refuses, for
  // instance with CKR_OPERATION_ACTIVE, an entry already in the map stays and its operation can go
  // on.
  if (rv == CKR_OK) {
    engine::MdCtx hash(EVP_MD_CTX_new());
    if (!hash ||
        EVP_DigestInit_ex(hash.get(), EVP_get_digestbyname(with_hash->digest), nullptr) != 1) {
      throw std::runtime_error("no digest for ECDSA with a hash");
    }
    (*hashed)[fields.u32(at::session)] = HashedOperation{std::move(hash)};
  }
  return rv_reply<C>(rv);
}

// nullptr means that the session has no hash here and its operation is the token's own. The
// pointer leads into the map and stays good until that entry is erased; adding other entries does
// not move it.
HashedOperation *hashed_of(HashedOperations &ops, std::uint32_t handle) {
  auto at = ops.find(handle);
  return at == ops.end() ? nullptr : &at->second;
}

// Data may arrive in pieces of any size: the digest depends only on the bytes and their order, so
// one-shot and multi-part calls share this function.
void feed(HashedOperation &op, std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(op.hash.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

// The buffer starts at the largest size OpenSSL can produce and is cut to what was written, so
// SHA-256 leaves 32 bytes. The context cannot take more data afterwards, which is why both callers
// erase the operation next.
Bytes finish(HashedOperation &op) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_DigestFinal_ex(op.hash.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("digest final failed");
  }
  digest.resize(length);
  return digest;
}

// Signing, 0x0E.

Bytes sign_init(const Call &call, const Fields &fields) {
  // Signing and verification keep separate maps, so one session can have a hashed operation of
  // each kind at the same time.
  return keyed_init<wire::kSignInit>(call, fields, call.token.C_SignInit, &call.device.hashed_sign);
}

// Signs the digest of a hashed operation of the device session `handle`
// with the reply of call C.
template <const wire::Call &C>
Bytes sign_hashed(const Call &call, CK_SESSION_HANDLE session, std::uint32_t handle,
                  HashedOperation &op) {
  // The digest must be taken before the erase, since `op` refers to the map entry and is gone
  // after it. Erasing before the token call also ends the hashed operation here whatever the token
  // answers.
  Bytes digest = finish(op);
  call.device.hashed_sign.erase(handle);
  // The token has had no data so far, so one-shot C_Sign is right even when the host sent a final
  // call. The digest is made outside the lambda, so running the lambda more than once would pass
  // the same input each time.
  auto [rv, signature] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_Sign(session, digest.data(), digest.size(), out, length);
  });
  return output_last<C>(rv, signature);
}

Bytes sign(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  // Two handles are in use: `session` is the token's, and `handle` is the host's number, which
  // keys the map. data_session comes first, so an unknown session is refused before the map is
  // searched.
  std::uint32_t handle = fields.u32(wire::data_args::session);
  // A one-shot call on a hashed operation is an update followed by a final: the data goes into the
  // hash, then the digest is signed.
  if (HashedOperation *op = hashed_of(call.device.hashed_sign, handle)) {
    feed(*op, data);
    return sign_hashed<wire::kSignCall>(call, session, handle, *op);
  }
  auto [rv, signature] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_Sign(session, in(data), data.size(), out, length);
  });
  return output_last<wire::kSignCall>(rv, signature);
}

Bytes sign_update(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  if (HashedOperation *op =
          hashed_of(call.device.hashed_sign, fields.u32(wire::data_args::session))) {
    // The token is not called for a hashed update. Its C_Sign expects a single finished digest, so
    // the data stays on this side and the reply is a plain CKR_OK.
    feed(*op, data);
    return rv_reply<wire::kSignUpdate>(CKR_OK);
  }
  return rv_reply<wire::kSignUpdate>(call.token.C_SignUpdate(session, in(data), data.size()));
}

Bytes sign_final(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = final_session(call, fields);
  // A final frame holds only the session, so the number is read from wire::kSessionArg and not
  // from the data frame's session field.
  std::uint32_t handle = fields.u32(wire::kSessionArg);
  if (HashedOperation *op = hashed_of(call.device.hashed_sign, handle)) {
    return sign_hashed<wire::kSignFinal>(call, session, handle, *op);
  }
  auto [rv, signature] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_SignFinal(session, out, length);
  });
  return output_last<wire::kSignFinal>(rv, signature);
}

// Calls that return a signature fail through output_failed and the others through rv_reply, so a
// refusal has the reply layout of the call it answers.
constexpr EngineCommand kSignCommands[] = {
    command(wire::kSignInit, guarded<sign_init, rv_reply<wire::kSignInit>>),
    command(wire::kSignCall, guarded<sign, output_failed<wire::kSignCall>>),
    command(wire::kSignUpdate, guarded<sign_update, rv_reply<wire::kSignUpdate>>),
    command(wire::kSignFinal, guarded<sign_final, output_failed<wire::kSignFinal>>),
};

// Verification, 0x0F.

Bytes verify_init(const Call &call, const Fields &fields) {
  return keyed_init<wire::kVerifyInit>(call, fields, call.token.C_VerifyInit,
                                       &call.device.hashed_verify);
}

// Verifies the digest of a hashed operation of the device session `handle`
// with the reply of call C.
template <const wire::Call &C>
Bytes verify_hashed(const Call &call, CK_SESSION_HANDLE session, std::uint32_t handle,
                    HashedOperation &op, std::span<const std::uint8_t> signature) {
  // As in sign_hashed, the digest is taken before its entry is erased. The operation is over even
  // when the signature does not match; the token's code, such as CKR_SIGNATURE_INVALID, goes back
  // unchanged and a new init is needed.
  Bytes digest = finish(op);
  call.device.hashed_verify.erase(handle);
  return rv_reply<C>(
      call.token.C_Verify(session, digest.data(), digest.size(), in(signature), signature.size()));
}

Bytes verify(const Call &call, const Fields &fields) {
  namespace at = wire::verify_args;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  std::uint32_t data_length = fields.u32(at::data_length);
  std::uint32_t signature_length = fields.u32(at::signature_length);
  // The sum is taken in 64 bits. In 32 bits a data length of 0xFFFFFFFF and a signature length of
  // 2 would add up to 1 and pass the check.
  if (static_cast<std::uint64_t>(data_length) + signature_length > wire::kAreaMax) {
    throw Refusal{CKR_DATA_LEN_RANGE};
  }
  std::span<const std::uint8_t> data = fields.bytes(at::data, data_length);
  // The signature follows the data with no gap, so its place depends on the data length: after 10
  // bytes of data it starts at at::data + 10. The check above keeps this offset within bounds.
  std::span<const std::uint8_t> signature = fields.bytes(at::data + data_length, signature_length);
  std::uint32_t handle = fields.u32(at::session);
  if (HashedOperation *op = hashed_of(call.device.hashed_verify, handle)) {
    feed(*op, data);
    return verify_hashed<wire::kVerifyCall>(call, session, handle, *op, signature);
  }
  return rv_reply<wire::kVerifyCall>(
      call.token.C_Verify(session, in(data), data.size(), in(signature), signature.size()));
}

Bytes verify_update(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  if (HashedOperation *op =
          hashed_of(call.device.hashed_verify, fields.u32(wire::data_args::session))) {
    // As with signing, the piece goes into the local hash only, and the token first hears of the
    // data when verify_hashed passes it the digest.
    feed(*op, data);
    return rv_reply<wire::kVerifyUpdate>(CKR_OK);
  }
  return rv_reply<wire::kVerifyUpdate>(call.token.C_VerifyUpdate(session, in(data), data.size()));
}

Bytes verify_final(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  // Unlike the other final calls, this one carries input. The signature travels in the data field
  // of a data frame, hence data_session and data_at here and not final_session.
  std::span<const std::uint8_t> signature = data_at(fields);
  std::uint32_t handle = fields.u32(wire::data_args::session);
  if (HashedOperation *op = hashed_of(call.device.hashed_verify, handle)) {
    return verify_hashed<wire::kVerifyFinal>(call, session, handle, *op, signature);
  }
  return rv_reply<wire::kVerifyFinal>(
      call.token.C_VerifyFinal(session, in(signature), signature.size()));
}

constexpr EngineCommand kVerifyCommands[] = {
    command(wire::kVerifyInit, guarded<verify_init, rv_reply<wire::kVerifyInit>>),
    command(wire::kVerifyCall, guarded<verify, rv_reply<wire::kVerifyCall>>),
    command(wire::kVerifyUpdate, guarded<verify_update, rv_reply<wire::kVerifyUpdate>>),
    command(wire::kVerifyFinal, guarded<verify_final, rv_reply<wire::kVerifyFinal>>),
};

// Encryption, 0x10, and decryption, 0x11: the same four calls.

struct CipherCalls {
  // Holds the token's four functions for one direction, so that each cipher handler below is
  // written once and serves both features.
  KeyedInit init;
  CK_RV (*single)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  CK_RV (*update)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  // Takes no new input but can give output, because the token may hold back part of the data.
  // Encrypting 20 bytes with CKM_AES_CBC_PAD gives 32 in all, and the last padded block comes from
  // this call.
  CK_RV (*final)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
};

// The token belongs to the call and is known only at run time, so the handlers take this function
// as their template argument and fetch the pointers on each request.
CipherCalls encrypt_calls(const Call &call) {
  return {call.token.C_EncryptInit, call.token.C_Encrypt, call.token.C_EncryptUpdate,
          call.token.C_EncryptFinal};
}

CipherCalls decrypt_calls(const Call &call) {
  return {call.token.C_DecryptInit, call.token.C_Decrypt, call.token.C_DecryptUpdate,
          call.token.C_DecryptFinal};
}

template <CipherCalls (*Calls)(const Call &), const wire::Call &C>
Bytes cipher_init(const Call &call, const Fields &fields) {
  // The null map keeps ECDSA hashing out of the cipher features: keyed_init then neither looks for
  // a hash nor erases one that a signing operation has running in the same session.
  return keyed_init<C>(call, fields, Calls(call).init, nullptr);
}

template <CipherCalls (*Calls)(const Call &), const wire::Call &C>
Bytes cipher_single(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return Calls(call).single(session, in(data), data.size(), out, length);
  });
  return output_last<C>(rv, output);
}

template <CipherCalls (*Calls)(const Call &), const wire::Call &C>
Bytes cipher_update(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return Calls(call).update(session, in(data), data.size(), out, length);
  });
  // An update reply is built with output_first where the single and final calls use output_last.
  // The command table pairs it with update_failed for the same reason, and the two must be changed
  // together.
  return output_first<C>(rv, output);
}

template <CipherCalls (*Calls)(const Call &), const wire::Call &C>
Bytes cipher_final(const Call &call, const Fields &fields) {
  // The frame has only a session, and whatever output the token still holds is returned in the
  // same layout as for the one-shot call.
  CK_SESSION_HANDLE session = final_session(call, fields);
  auto [rv, output] = with_output(
      [&](CK_BYTE_PTR out, CK_ULONG *length) { return Calls(call).final(session, out, length); });
  return output_last<C>(rv, output);
}

// The four commands of a cipher feature, with their calls' layouts.
template <CipherCalls (*Calls)(const Call &), const wire::Call &Init, const wire::Call &Single,
          const wire::Call &Update, const wire::Call &Final>
constexpr std::array<EngineCommand, 4> cipher_commands() {
  // The order of the template arguments matters: Init, Single, Update and Final are all wire::Call
  // references, so two swapped by mistake would still compile and tie a handler to the wrong
  // layout.
  return {
      command(Init, guarded<cipher_init<Calls, Init>, rv_reply<Init>>),
      command(Single, guarded<cipher_single<Calls, Single>, output_failed<Single>>),
      command(Update, guarded<cipher_update<Calls, Update>, update_failed<Update>>),
      command(Final, guarded<cipher_final<Calls, Final>, output_failed<Final>>),
  };
}

// The two tables differ only in the token functions and the wire calls. Both must name the same
// direction throughout, since the compiler cannot tell an encrypt layout from a decrypt one.
constexpr auto kEncryptCommands =
    cipher_commands<encrypt_calls, wire::kEncryptInit, wire::kEncryptCall, wire::kEncryptUpdate,
                    wire::kEncryptFinal>();
constexpr auto kDecryptCommands =
    cipher_commands<decrypt_calls, wire::kDecryptInit, wire::kDecryptCall, wire::kDecryptUpdate,
                    wire::kDecryptFinal>();

// Digesting, 0x12.

Bytes digest_init(const Call &call, const Fields &fields) {
  namespace at = wire::digest_init_args;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  // The Mechanism is kept in a local until the token has returned, because its pParameter points
  // into its own copy of the parameter.
  Mechanism m =
      mechanism_at(call, fields, at::mechanism, fields.u32(at::parameter_length), at::parameter);
  // The token does the hashing here. The local hashes serve only the ECDSA mechanisms, so the
  // digest handlers have no map to look at or clear.
  return rv_reply<wire::kDigestInit>(call.token.C_DigestInit(session, &m.mechanism));
}

Bytes digest(const Call &call, const Fields &fields) {
  CK_SESSION_HANDLE session = data_session(call, fields);
  std::span<const std::uint8_t> data = data_at(fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_Digest(session, in(data), data.size(), out, length);
  });
  return output_last<wire::kDigestCall>(rv, output);
}

Bytes digest_update(const Call &call, const Fields &fields) {
  // The data is read before the session, the other way round from digest(): a frame with both a
  // bad length and a bad session is refused here for its length, there for its session.
  std::span<const std::uint8_t> data = data_at(fields);
  return rv_reply<wire::kDigestUpdate>(
      call.token.C_DigestUpdate(data_session(call, fields), in(data), data.size()));
}

Bytes digest_final(const Call &call, const Fields &fields) {
  // The digest comes only from the token's own state, built up by earlier updates in this session.
  CK_SESSION_HANDLE session = final_session(call, fields);
  auto [rv, output] = with_output([&](CK_BYTE_PTR out, CK_ULONG *length) {
    return call.token.C_DigestFinal(session, out, length);
  });
  return output_last<wire::kDigestFinal>(rv, output);
}

constexpr EngineCommand kDigestCommands[] = {
    command(wire::kDigestInit, guarded<digest_init, rv_reply<wire::kDigestInit>>),
    command(wire::kDigestCall, guarded<digest, output_failed<wire::kDigestCall>>),
    command(wire::kDigestUpdate, guarded<digest_update, rv_reply<wire::kDigestUpdate>>),
    command(wire::kDigestFinal, guarded<digest_final, output_failed<wire::kDigestFinal>>),
};

}  // namespace

// Each table is a template argument of handle, so it is fixed at compile time. A new command needs
// an entry in its table and no change here.
void register_operations(Dispatcher &dispatcher) {
  dispatcher.add(wire::kSign, handle<kSignCommands>);
  dispatcher.add(wire::kVerify, handle<kVerifyCommands>);
  dispatcher.add(wire::kEncrypt, handle<kEncryptCommands>);
  dispatcher.add(wire::kDecrypt, handle<kDecryptCommands>);
  dispatcher.add(wire::kDigest, handle<kDigestCommands>);
}

}  // namespace hexra::sim::p11
