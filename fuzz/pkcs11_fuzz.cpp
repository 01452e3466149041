// The PKCS#11 module against a device that answers with arbitrary bytes: every
// forwarded C_* call returns, never reads or writes outside the caller's
// buffers (each is heap-allocated exactly as large as the call is told, so the
// sanitizers see an overrun) and never reports more output than the buffer
// holds. Calls run in a sequence, so the held outputs of the two-call length
// query are carried from one call to the next.
//
// Input: up to 8 calls, each an op byte, the call's arguments (run_call), an
// answer count and the device's answers. An answer is a kind byte (odd: a
// failed exchange with the next byte as its status; even: a reply) and, for a
// reply, a fill byte, a patch count and patches (2-byte offset, length byte,
// bytes) written over a reply area of that fill.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "hexra/link.h"
#include "process_state.h"
#include "scripted_device.h"
#include "scripted_glue.h"

extern "C" {
extern std::uint8_t isInitialised;
struct hexra_p11_slot_ctx {
  std::uint32_t reserved;
  std::uint32_t slot_id;
};
extern hexra_p11_slot_ctx gPkcs11_slot_ctx;

// The library glue the module calls besides the frame functions.
void vorn_app_log(const char *, const char *, const char *, const char *, ...) {}
// Every firmware is in the window: no warning line per slot query.
vorn_status_t vorn_check_device_compat(uint32_t, uint32_t) { return SUCCESS; }
}

namespace {

using hexra::fuzz::Input;

constexpr std::size_t kReplyArea = 1800;  // covers every reply layout
constexpr std::size_t kMaxCalls = 8;

void require(bool ok) {
  if (!ok) std::abort();
}

// A caller buffer of exactly `size` bytes (or none), its bytes counting up.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size) : bytes_(new CK_BYTE[size]), size_(size) {
    for (std::size_t i = 0; i < size; ++i) bytes_[i] = static_cast<CK_BYTE>(i * 7 + 1);
  }
  CK_BYTE *get() const { return bytes_.get(); }
  CK_ULONG size() const { return size_; }

 private:
  std::unique_ptr<CK_BYTE[]> bytes_;
  CK_ULONG size_ = 0;
};

// 0xFFFF: no buffer; otherwise up to 1,700 bytes (past the 1,500-byte areas).
Buffer buffer(Input &in) {
  const std::size_t v = in.u16();
  return v == 0xFFFF ? Buffer() : Buffer(v % 1701);
}

// A PIN or text of the caller: a length byte and that many input bytes,
// exactly as long as claimed (no terminating NUL unless the input has one).
struct Text {
  Buffer bytes;
  CK_ULONG length = 0;
};
Text text(Input &in) {
  Text t;
  t.length = in.byte();
  t.bytes = Buffer(t.length);
  for (CK_ULONG i = 0; i < t.length; ++i) t.bytes.get()[i] = in.byte();
  return t;
}

constexpr std::array<CK_ATTRIBUTE_TYPE, 12> kTypes = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE_LEN, CKA_LABEL,     CKA_ID,      CKA_VALUE,
    CKA_TOKEN, CKA_PRIVATE,  CKA_EC_POINT,  CKA_EC_PARAMS, CKA_MODULUS, CKA_CERTIFICATE_TYPE};

// A template: an entry count (0-7, or 180-195 around the query limit) and per
// entry a type byte and a 2-byte value length (0xFFFF: no value buffer).
struct Template {
  std::vector<CK_ATTRIBUTE> entries;
  std::vector<Buffer> values;
  std::vector<CK_ULONG> rooms;  // value buffer sizes as given
  CK_ATTRIBUTE *get() { return entries.empty() ? nullptr : entries.data(); }
  CK_ULONG count() const { return entries.size(); }
};
Template attributes(Input &in) {
  Template t;
  const std::uint8_t c = in.byte();
  const std::size_t n = c >= 0xF0 ? 180 + (c & 15) : c % 8;
  t.entries.resize(n);
  t.values.resize(n);
  t.rooms.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t type = in.byte();
    const std::size_t len = in.u16();
    CK_ATTRIBUTE &a = t.entries[i];
    a.type = type < kTypes.size() * 16 ? kTypes[type % kTypes.size()] : type;
    if (len == 0xFFFF) {
      a.pValue = nullptr;
      a.ulValueLen = 0;
    } else {
      t.values[i] = Buffer(len % 1701);
      a.pValue = t.values[i].get();
      a.ulValueLen = t.values[i].size();
    }
    t.rooms[i] = a.ulValueLen;
  }
  return t;
}

// A mechanism: type (4 bytes) and parameter length (0xFFFF: none). For
// ECDH1 derivation an odd length byte gives the derive parameters with shared
// and public data of the next two bytes' lengths.
struct Mechanism {
  CK_MECHANISM m{};
  Buffer parameter;
  CK_ECDH1_DERIVE_PARAMS ecdh{};
  Buffer shared, public_data;
};
std::unique_ptr<Mechanism> mechanism(Input &in) {
  auto out = std::make_unique<Mechanism>();
  out->m.mechanism = in.u32();
  const std::size_t len = in.u16();
  if (out->m.mechanism == CKM_ECDH1_DERIVE && len % 2 == 1) {
    out->shared = Buffer(in.byte() * 4);
    out->public_data = Buffer(in.byte() * 4);
    out->ecdh.kdf = CKD_NULL;
    out->ecdh.pSharedData = out->shared.get();
    out->ecdh.ulSharedDataLen = out->shared.size();
    out->ecdh.pPublicData = out->public_data.get();
    out->ecdh.ulPublicDataLen = out->public_data.size();
    out->m.pParameter = &out->ecdh;
    out->m.ulParameterLen = sizeof out->ecdh;
  } else if (len != 0xFFFF) {
    out->parameter = Buffer(len % 1701);
    out->m.pParameter = out->parameter.get();
    out->m.ulParameterLen = out->parameter.size();
  }
  return out;
}

void queue_answers(Input &in) {
  auto &dev = hexra::test::ScriptedDevice::instance();
  const unsigned answers = in.byte() % 4;
  for (unsigned a = 0; a < answers; ++a) {
    const std::uint8_t kind = in.byte();
    if (kind % 2 == 1) {
      dev.fail(in.byte());
      continue;
    }
    std::vector<std::uint8_t> reply(kReplyArea, in.byte());
    const unsigned patches = in.byte() % 8;
    for (unsigned p = 0; p < patches; ++p) {
      const std::size_t at = in.u16() % kReplyArea;
      const std::size_t n = in.byte();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in.byte();
        if (at + i < reply.size()) reply[at + i] = b;
      }
    }
    dev.reply_raw(std::move(reply));
  }
}

// An output call's result: never more reported than the buffer holds when
// the call says it delivered.
void check_output(CK_RV rv, const Buffer &out, CK_ULONG len) {
  if (rv == CKR_OK && out.get() != nullptr) require(len <= out.size());
  if (rv == CKR_OK) require(len <= 1500);
}

CK_RV digest_init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) {
  return C_DigestInit(s, m);
}

using OutputFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
using FinalFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
using StatusFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
using InitFn = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);

constexpr InitFn kInits[] = {C_EncryptInit, C_DecryptInit, C_SignInit, C_VerifyInit, digest_init};
constexpr OutputFn kOutputs[] = {C_Encrypt,       C_EncryptUpdate, C_Decrypt,
                                 C_DecryptUpdate, C_Digest,        C_Sign};
constexpr FinalFn kFinals[] = {C_EncryptFinal, C_DecryptFinal, C_DigestFinal, C_SignFinal};
constexpr StatusFn kStatusCalls[] = {C_DigestUpdate, C_SignUpdate, C_VerifyUpdate, C_VerifyFinal};

// One call chosen by `op` with its arguments read from the input; answers
// for it are queued before it runs.
void run_call(unsigned op, Input &in) {
  const CK_SESSION_HANDLE s = in.byte() % 4;
  const CK_SLOT_ID slot = s % 2;
  switch (op) {
    case 0: {
      const CK_BBOOL present = in.byte() & 1;
      const std::size_t n = in.byte();
      auto list = n == 0xFF ? nullptr : std::make_unique<CK_SLOT_ID[]>(n % 4);
      CK_ULONG count = n % 4;
      queue_answers(in);
      const CK_RV rv = C_GetSlotList(present, list.get(), &count);
      (void)rv;
      return;
    }
    case 1: {
      auto info = std::make_unique<CK_SLOT_INFO>();
      queue_answers(in);
      (void)C_GetSlotInfo(slot, info.get());
      return;
    }
    case 2: {
      auto info = std::make_unique<CK_TOKEN_INFO>();
      queue_answers(in);
      (void)C_GetTokenInfo(slot, info.get());
      return;
    }
    case 3: {
      const std::size_t n = in.byte();
      auto list = n == 0xFF ? nullptr : std::make_unique<CK_MECHANISM_TYPE[]>(n % 140);
      const CK_ULONG capacity = n % 140;
      CK_ULONG count = capacity;
      queue_answers(in);
      const CK_RV rv = C_GetMechanismList(slot, list.get(), &count);
      if (rv == CKR_OK && list != nullptr) require(count <= capacity);
      return;
    }
    case 4: {
      const CK_MECHANISM_TYPE type = in.u32();
      auto info = std::make_unique<CK_MECHANISM_INFO>();
      queue_answers(in);
      (void)C_GetMechanismInfo(slot, type, info.get());
      return;
    }
    case 5: {
      Text pin = text(in);
      Buffer label(32);
      for (CK_ULONG i = 0; i < 32; ++i) label.get()[i] = in.byte();
      queue_answers(in);
      (void)C_InitToken(slot, pin.bytes.get(), pin.length, label.get());
      return;
    }
    case 6: {
      Text pin = text(in);
      queue_answers(in);
      (void)C_InitPIN(s, pin.bytes.get(), pin.length);
      return;
    }
    case 7: {
      Text old_pin = text(in);
      Text new_pin = text(in);
      queue_answers(in);
      (void)C_SetPIN(s, old_pin.bytes.get(), old_pin.length, new_pin.bytes.get(), new_pin.length);
      return;
    }
    case 8: {
      const CK_FLAGS flags = in.byte();
      auto handle = std::make_unique<CK_SESSION_HANDLE>();
      queue_answers(in);
      (void)C_OpenSession(slot, flags, nullptr, nullptr, handle.get());
      return;
    }
    case 9:
      queue_answers(in);
      (void)C_CloseSession(s);
      return;
    case 10:
      queue_answers(in);
      (void)C_CloseAllSessions(slot);
      return;
    case 11: {
      auto info = std::make_unique<CK_SESSION_INFO>();
      queue_answers(in);
      (void)C_GetSessionInfo(s, info.get());
      return;
    }
    case 12: {
      const CK_USER_TYPE user = in.byte() % 3;
      Text pin = text(in);
      queue_answers(in);
      (void)C_Login(s, user, pin.bytes.get(), pin.length);
      return;
    }
    case 13:
      queue_answers(in);
      (void)C_Logout(s);
      return;
    case 14: {
      Template t = attributes(in);
      auto handle = std::make_unique<CK_OBJECT_HANDLE>();
      queue_answers(in);
      (void)C_CreateObject(s, t.get(), t.count(), handle.get());
      return;
    }
    case 15: {
      const CK_OBJECT_HANDLE object = in.byte();
      queue_answers(in);
      (void)C_DestroyObject(s, object);
      return;
    }
    case 16: {
      const CK_OBJECT_HANDLE object = in.byte();
      auto size = std::make_unique<CK_ULONG>();
      queue_answers(in);
      (void)C_GetObjectSize(s, object, size.get());
      return;
    }
    case 17: {
      const CK_OBJECT_HANDLE object = in.byte();
      Template t = attributes(in);
      queue_answers(in);
      const CK_RV rv = C_GetAttributeValue(s, object, t.get(), t.count());
      if (rv == CKR_OK) {
        for (std::size_t i = 0; i < t.entries.size(); ++i) {
          const CK_ATTRIBUTE &a = t.entries[i];
          if (a.pValue != nullptr) require(a.ulValueLen <= t.rooms[i]);
        }
      }
      return;
    }
    case 18: {
      const CK_OBJECT_HANDLE object = in.byte();
      Template t = attributes(in);
      queue_answers(in);
      (void)C_SetAttributeValue(s, object, t.get(), t.count());
      return;
    }
    case 19: {
      Template t = attributes(in);
      queue_answers(in);
      (void)C_FindObjectsInit(s, t.get(), t.count());
      return;
    }
    case 20: {
      const CK_ULONG max = in.byte() % 20;
      auto handles = std::make_unique<CK_OBJECT_HANDLE[]>(max);
      CK_ULONG count = 0;
      queue_answers(in);
      const CK_RV rv = C_FindObjects(s, handles.get(), max, &count);
      if (rv == CKR_OK) require(count <= max);
      return;
    }
    case 21:
      queue_answers(in);
      (void)C_FindObjectsFinal(s);
      return;
    case 22: {
      const InitFn init = kInits[in.byte() % std::size(kInits)];
      auto m = mechanism(in);
      const CK_OBJECT_HANDLE key = in.byte();
      queue_answers(in);
      (void)init(s, &m->m, key);
      return;
    }
    case 23: {
      const OutputFn fn = kOutputs[in.byte() % std::size(kOutputs)];
      Buffer data = buffer(in);
      Buffer out = buffer(in);
      CK_ULONG len = out.size();
      queue_answers(in);
      check_output(fn(s, data.get(), data.size(), out.get(), &len), out, len);
      return;
    }
    case 24: {
      const FinalFn fn = kFinals[in.byte() % std::size(kFinals)];
      Buffer out = buffer(in);
      CK_ULONG len = out.size();
      queue_answers(in);
      check_output(fn(s, out.get(), &len), out, len);
      return;
    }
    case 25: {
      const StatusFn fn = kStatusCalls[in.byte() % std::size(kStatusCalls)];
      Buffer data = buffer(in);
      queue_answers(in);
      (void)fn(s, data.get(), data.size());
      return;
    }
    case 26: {
      Buffer data = buffer(in);
      Buffer signature = buffer(in);
      queue_answers(in);
      (void)C_Verify(s, data.get(), data.size(), signature.get(), signature.size());
      return;
    }
    case 27: {
      auto m = mechanism(in);
      Template t = attributes(in);
      auto key = std::make_unique<CK_OBJECT_HANDLE>();
      queue_answers(in);
      (void)C_GenerateKey(s, &m->m, t.get(), t.count(), key.get());
      return;
    }
    case 28: {
      auto m = mechanism(in);
      Template pub = attributes(in);
      Template priv = attributes(in);
      auto pub_key = std::make_unique<CK_OBJECT_HANDLE>();
      auto priv_key = std::make_unique<CK_OBJECT_HANDLE>();
      queue_answers(in);
      (void)C_GenerateKeyPair(s, &m->m, pub.get(), pub.count(), priv.get(), priv.count(),
                              pub_key.get(), priv_key.get());
      return;
    }
    case 29: {
      auto m = mechanism(in);
      const CK_OBJECT_HANDLE wrapping = in.byte() % 4;
      const CK_OBJECT_HANDLE key = in.byte() % 4;
      Buffer out = buffer(in);
      CK_ULONG len = out.size();
      queue_answers(in);
      check_output(C_WrapKey(s, &m->m, wrapping, key, out.get(), &len), out, len);
      return;
    }
    case 30: {
      auto m = mechanism(in);
      const CK_OBJECT_HANDLE unwrapping = in.byte();
      Buffer wrapped = buffer(in);
      Template t = attributes(in);
      auto key = std::make_unique<CK_OBJECT_HANDLE>();
      queue_answers(in);
      (void)C_UnwrapKey(s, &m->m, unwrapping, wrapped.get(), wrapped.size(), t.get(), t.count(),
                        key.get());
      return;
    }
    case 31: {
      auto m = mechanism(in);
      const CK_OBJECT_HANDLE base = in.byte();
      Template t = attributes(in);
      auto key = std::make_unique<CK_OBJECT_HANDLE>();
      queue_answers(in);
      (void)C_DeriveKey(s, &m->m, base, t.get(), t.count(), key.get());
      return;
    }
    default: {
      // Random numbers: up to 4,000 bytes, several requests.
      Buffer out(in.u16() % 4001);
      queue_answers(in);
      (void)C_GenerateRandom(s, out.get(), out.size());
      return;
    }
  }
}

constexpr unsigned kCalls = 33;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto &dev = hexra::test::ScriptedDevice::instance();
  hexra::test::reset_glue();
  // Inits before initialisation drop the held outputs and send nothing.
  isInitialised = 0;
  C_SignInit(0, nullptr, 0);
  C_EncryptInit(0, nullptr, 0);
  C_DecryptInit(0, nullptr, 0);
  C_DigestInit(0, nullptr);
  if (C_Initialize(nullptr) != CKR_OK) std::abort();
  gPkcs11_slot_ctx.slot_id = 0;
  // Sessions 1 to 3 are the process's own, logged in as the user (C_Logout in
  // the sequence takes the path without login); 0 is another process's.
  hexra::p11::forget_all_sessions();
  for (CK_SESSION_HANDLE h = 1; h <= 3; ++h) hexra::p11::remember_session(h, h != 3);
  hexra::p11::set_login(hexra::p11::Login::user);

  Input in(data, size);
  for (std::size_t n = 0; n < kMaxCalls && !in.empty(); ++n) {
    dev.reset();
    run_call(in.byte() % kCalls, in);
  }
  dev.reset();
  return 0;
}
