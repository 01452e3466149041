// Certificate slots: chunked writes and reads, chain status and chain lock,
// and the application-key certificates made at key generation.
//
// Slots: 1 factory (write-once), 2 device certificate, 3 key certificates
// (read only, by label), 4-7 chain. Slots 2 and 4-7 take X.509 DER only
// (CERT_INVALID otherwise). While a PIN is set, the last chunk of a write to
// slot 2 or 4-7 and the chain lock need the token MAC (UV_REQUIRED without a
// valid one); a device without PIN (factory state) takes them without.
//
// Chain status: slot mask bit n-4 for chain slot n (4..7) holding a
// certificate; lengths in slot order 4, 5, 6, 7. Chain hash: SHA-256 over
// "TOLK-CHAIN1" followed, for slots 2, 4, 5, 6, 7 in this order, by the slot
// number (1 byte), the certificate length (2 bytes, big-endian; 0 for an
// empty slot) and the certificate. Locking needs slots 2, 4, 5 and 6
// (CHAIN_INCOMPLETE otherwise), is final, and refuses later writes to slots 2
// and 4-7 with CERT_LOCKED.
#include <openssl/x509.h>

#include "features/tolk/handlers.h"

namespace hexra::sim::tolk {

namespace {

constexpr std::size_t kChunkMax = 384;
constexpr std::uint8_t kSlotFactory = 1;
constexpr std::uint8_t kSlotOrg = 2;
constexpr std::uint8_t kSlotAsk = 3;
constexpr std::uint8_t kChainFirst = 4;
constexpr std::uint8_t kChainLast = 7;
constexpr std::uint8_t kHashedSlots[] = {2, 4, 5, 6, 7};
constexpr std::uint8_t kRequiredForLock[] = {2, 4, 5, 6};

std::size_t slot_max(std::uint8_t slot) { return slot == kSlotOrg ? 2046 : 1022; }

bool is_x509(std::span<const std::uint8_t> der) {
  const unsigned char *p = der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  bool whole = cert != nullptr && p == der.data() + der.size();
  X509_free(cert);
  return whole;
}

bool locked_slot(const Engine &engine, std::uint8_t slot) {
  return engine.state().chain_locked && slot != kSlotFactory;
}

// The token MAC of an authorised write or lock, needed while a PIN is set.
void require_authority(const Engine &engine, std::optional<std::span<const std::uint8_t>> mac,
                       std::uint8_t sub) {
  if (!engine.state().pin_hash) {
    return;
  }
  if (!mac) {
    throw Refusal{st::kUvRequired};
  }
  engine.require_token_mac(*mac, sub);
}

Reply inject(Engine &engine, const Req &request, std::uint8_t slot, std::uint8_t sub) {
  namespace in = wire::req::cert_inject;
  auto offset = request.uint(in::kOffset, 0xFFFF);
  auto total = request.uint(in::kTotal, slot_max(slot));
  auto chunk = request.bytes_up_to(in::kChunk, 1, kChunkMax);
  auto mac = slot == kSlotFactory ? std::nullopt : request.opt_bytes(in::kTokenMac, 32, 32);
  if (total == 0 || offset + chunk.size() > total) {
    throw Refusal{st::kInvalidParam};
  }
  if (locked_slot(engine, slot)) {
    throw Refusal{st::kCertLocked};
  }
  if (slot == kSlotFactory && engine.state().certificates.contains(slot)) {
    throw Refusal{st::kCertSlotUsed};
  }
  Upload upload;
  if (offset != 0) {
    auto it = engine.uploads.find(slot);
    if (it == engine.uploads.end() || it->second.total != total ||
        it->second.data.size() != offset) {
      throw Refusal{st::kInvalidParam};
    }
    upload = it->second;
  }
  upload.total = static_cast<std::uint32_t>(total);
  upload.data.insert(upload.data.end(), chunk.begin(), chunk.end());
  if (upload.data.size() < total) {
    engine.uploads[slot] = std::move(upload);
    return refuse(st::kOk);
  }
  engine.uploads.erase(slot);
  if (slot != kSlotFactory) {
    require_authority(engine, mac, sub);
    if (!is_x509(upload.data)) {
      throw Refusal{st::kCertInvalid};
    }
  }
  engine.state().certificates[slot] = std::move(upload.data);
  engine.save();
  return refuse(st::kOk);
}

std::uint8_t chain_mask(const Engine &engine) {
  std::uint8_t mask = 0;
  for (std::uint8_t slot = kChainFirst; slot <= kChainLast; ++slot) {
    if (engine.state().certificates.contains(slot)) {
      mask = static_cast<std::uint8_t>(mask | 1u << (slot - kChainFirst));
    }
  }
  return mask;
}

Digest chain_hash(const Engine &engine) {
  auto tag = as_bytes("TOLK-CHAIN1");
  Bytes image(tag.begin(), tag.end());
  for (std::uint8_t slot : kHashedSlots) {
    auto it = engine.state().certificates.find(slot);
    std::size_t len = it == engine.state().certificates.end() ? 0 : it->second.size();
    image.push_back(slot);
    image.push_back(static_cast<std::uint8_t>(len >> 8));
    image.push_back(static_cast<std::uint8_t>(len & 0xFF));
    if (len != 0) {
      image.insert(image.end(), it->second.begin(), it->second.end());
    }
  }
  return sha256(image);
}

}  // namespace

Bytes make_key_certificate(const Engine &engine, const AppKey &key,
                           std::optional<std::span<const std::uint8_t>> user_info) {
  cbor::MapWriter body;
  namespace part = wire::body::key_cert;
  body.text(part::kLabel, key.label)
      .uint(part::kKeyType, 1)
      .bytes(part::kPublicKey, key.public_key)
      .uint(part::kGeneration, key.generation);
  if (user_info) {
    body.bytes(part::kUserInfo, *user_info);
  }
  Bytes out = body.done();
  auto tag = as_bytes("TOLK-AC1");
  Bytes message(tag.begin(), tag.end());
  message.insert(message.end(), out.begin(), out.end());
  Signature sig = engine.dik().sign(message);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Reply cert_inject_factory(Engine &engine, const Req &request) {
  return inject(engine, request, kSlotFactory, sub::kCertInjectFactory);
}

Reply cert_inject_org(Engine &engine, const Req &request) {
  return inject(engine, request, kSlotOrg, sub::kCertInjectOrg);
}

Reply cert_inject_chain(Engine &engine, const Req &request) {
  auto slot = request.uint(wire::req::cert_inject::kSlot, kChainLast);
  if (slot < kChainFirst) {
    throw Refusal{st::kInvalidParam};
  }
  return inject(engine, request, static_cast<std::uint8_t>(slot), sub::kCertInjectChain);
}

Reply cert_read(Engine &engine, const Req &request) {
  auto slot = request.uint(wire::req::cert_read::kSlot, kChainLast);
  auto offset = request.uint(wire::req::cert_read::kOffset, 0xFFFF);
  const Bytes *cert = nullptr;
  if (slot == kSlotAsk) {
    auto index = engine.find_key(request.label(wire::req::cert_read::kLabel));
    if (!index) {
      throw Refusal{st::kAskNotFound};
    }
    cert = &engine.state().keys[*index]->certificate;
  } else if (slot == 0) {
    throw Refusal{st::kInvalidParam};
  } else {
    auto it = engine.state().certificates.find(static_cast<std::uint8_t>(slot));
    if (it == engine.state().certificates.end()) {
      throw Refusal{st::kNotProvisioned};
    }
    cert = &it->second;
  }
  if (offset >= cert->size()) {
    throw Refusal{st::kInvalidParam};
  }
  std::size_t len = std::min(kChunkMax, cert->size() - offset);
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(wire::rep::cert_read::kTotal, cert->size())
      .bytes(wire::rep::cert_read::kChunk, std::span(*cert).subspan(offset, len));
  return answer(map);
}

Reply cert_chain_status(Engine &engine, const Req &) {
  cbor::Writer lengths;
  lengths.array(4);
  for (std::uint8_t slot = kChainFirst; slot <= kChainLast; ++slot) {
    auto it = engine.state().certificates.find(slot);
    lengths.uint(it == engine.state().certificates.end() ? 0 : it->second.size());
  }
  cbor::MapWriter map;
  namespace out = wire::rep::cert_chain_status;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kSlotMask, chain_mask(engine))
      .uint(out::kLockState, engine.state().chain_locked ? 1 : 0)
      .raw(out::kLengths, lengths.out())
      .bytes(out::kChainHash, chain_hash(engine))
      .uint(out::kOrgCertPresent, engine.state().certificates.contains(kSlotOrg) ? 1 : 0);
  return answer(map);
}

Reply cert_chain_lock(Engine &engine, const Req &request) {
  auto mac = request.opt_bytes(wire::req::cert_chain_lock::kTokenMac, 32, 32);
  if (engine.state().chain_locked) {
    throw Refusal{st::kCertLocked};
  }
  for (std::uint8_t slot : kRequiredForLock) {
    if (!engine.state().certificates.contains(slot)) {
      throw Refusal{st::kChainIncomplete};
    }
  }
  require_authority(engine, mac, sub::kCertChainLock);
  engine.state().chain_locked = true;
  engine.save();
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(wire::rep::cert_chain_lock::kSlotMask, chain_mask(engine))
      .bytes(wire::rep::cert_chain_lock::kChainHash, chain_hash(engine));
  return answer(map);
}

}  // namespace hexra::sim::tolk
