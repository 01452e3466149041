// What the PKCS#11 handlers share: replies written at frame offsets, the
// token, device and state store a command runs on, the refusal that answers
// a CK_RV, handles and PINs read from a request, mechanisms and attribute
// templates. Every offset comes from layouts.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "dispatch.h"
#include "features/engine/common.h"
#include "features/p11/layouts.h"
#include "features/p11/token.h"

namespace hexra::sim::p11 {

using engine::EngineCommand;
using engine::EngineRun;
using engine::Fields;
using engine::SecretBytes;

// The one slot the device presents.
inline constexpr std::uint32_t kSlotId = 0;

// ---- replies -------------------------------------------------------------------

// A reply of `total` bytes on the wire, written at frame offsets.
class Out {
 public:
  explicit Out(std::size_t total) : payload_(total - kFrameMinSize, 0) {}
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
  Bytes take() { return std::move(payload_); }

 private:
  Bytes payload_;
};

// The reply of call C with its CK_RV and nothing else.
template <const wire::Call &C>
Bytes rv_reply(CK_RV rv) {
  Out out(C.reply);
  out.u32(C.rv, rv);
  return out.take();
}

// The reply of an output with the status last: length, bytes, CK_RV.
template <const wire::Call &C>
Bytes output_last(CK_RV rv, std::span<const std::uint8_t> output) {
  static_assert(C.rv == wire::status_last::rv);
  Out out(C.reply);
  if (rv == CKR_OK) {
    out.u32(wire::status_last::length, output.size());
    out.bytes(wire::status_last::bytes, output);
  }
  out.u32(wire::status_last::rv, rv);
  return out.take();
}

// The reply of an update with output: CK_RV first, then length and bytes.
template <const wire::Call &C>
Bytes output_first(CK_RV rv, std::span<const std::uint8_t> output) {
  static_assert(C.rv == wire::status_first::rv);
  Out out(C.reply);
  out.u32(wire::status_first::rv, rv);
  if (rv == CKR_OK) {
    out.u32(wire::status_first::length, output.size());
    out.bytes(wire::status_first::bytes, output);
  }
  return out.take();
}

template <const wire::Call &C>
Bytes output_failed(CK_RV rv) {
  return output_last<C>(rv, {});
}

template <const wire::Call &C>
Bytes update_failed(CK_RV rv) {
  return output_first<C>(rv, {});
}

// The reply of a handle or a size at `At` (0 unless the call succeeded), and
// the CK_RV.
template <const wire::Call &C, std::size_t At>
Bytes handle_reply(CK_RV rv, std::uint32_t handle) {
  Out out(C.reply);
  out.u32(At, rv == CKR_OK ? handle : 0);
  out.u32(C.rv, rv);
  return out.take();
}

template <const wire::Call &C, std::size_t At>
Bytes handle_failed(CK_RV rv) {
  return handle_reply<C, At>(rv, 0);
}

// ---- the device and its token ------------------------------------------------

struct Call {
  CK_FUNCTION_LIST &token;
  Device &device;
  StateStore &store;
};

Call call_of(FeatureContext &context);

// Answers a CK_RV from inside a command.
struct Refusal {
  CK_RV rv;
};

// The token's session for the device session at `at`.
CK_SESSION_HANDLE session_at(const Call &call, const Fields &fields, std::size_t at);
// The token's object for the device handle at `at`; `unknown` when there is none.
CK_OBJECT_HANDLE object_at(const Call &call, const Fields &fields, std::size_t at,
                           CK_RV unknown = CKR_OBJECT_HANDLE_INVALID);
// Refuses every slot but the device's one, named at `at`.
void check_slot(const Fields &fields, std::size_t at);
// The slot of the device's token; refused while the device has none.
CK_SLOT_ID token_slot(const Call &call);
// A PIN field of kPinField bytes and its length elsewhere in the frame.
SecretBytes pin_at(const Fields &fields, std::size_t field, std::size_t length);
// CK_ULONG counts narrowed to 32 bits: unavailable or effectively infinite
// values become 0xFFFFFFFF.
std::uint32_t count32(CK_ULONG value);

inline CK_BYTE_PTR in(std::span<const std::uint8_t> data) {
  return const_cast<std::uint8_t *>(data.data());
}

// Runs a call that writes up to kAreaMax bytes of output.
template <class F>
std::pair<CK_RV, Bytes> with_output(F &&run) {
  Bytes output(wire::kAreaMax);
  CK_ULONG length = output.size();
  CK_RV rv = run(output.data(), &length);
  output.resize(rv == CKR_OK ? std::min<CK_ULONG>(length, wire::kAreaMax) : 0);
  return {rv, std::move(output)};
}

// Wraps a command whose failures are CK_RVs into a reply of the call's kind.
template <Bytes (*Run)(const Call &, const Fields &), Bytes (*OnFail)(CK_RV)>
Bytes guarded(FeatureContext &context, const Fields &fields) {
  Call call = call_of(context);
  try {
    return Run(call, fields);
  } catch (const Refusal &refusal) {
    return OnFail(refusal.rv);
  }
}

// The entry of a command table for call C.
constexpr EngineCommand command(const wire::Call &c, EngineRun run) {
  return {c.sub, c.total, run};
}

// The device's handler of a feature: the request tag checked, then the
// command of `table`.
Reply serve(std::span<const EngineCommand> table, FeatureContext &context, const Request &request);

template <const auto &Table>
Reply handle(FeatureContext &context, const Request &request) {
  return serve(Table, context, request);
}

// ---- mechanisms ----------------------------------------------------------------

// ECDSA with a hash: the engine hashes, the token signs with CKM_ECDSA.
struct HashedEcdsa {
  CK_MECHANISM_TYPE type;
  const char *digest;  // OpenSSL's name
};

const HashedEcdsa *hashed_ecdsa(CK_MECHANISM_TYPE type);
// Any slot of the library: mechanism information is the same for all tokens.
CK_SLOT_ID any_slot(const Call &call);
// The mechanisms the device offers.
std::vector<CK_MECHANISM_TYPE> offered(const Call &call);
bool is_offered(const Call &call, CK_MECHANISM_TYPE type);

// A mechanism from the frame. The parameter bytes stay in `param`.
struct Mechanism {
  CK_MECHANISM mechanism{};
  Bytes param;
};

// Type at `type_at`, parameter of `length` bytes at `param_at`.
Mechanism mechanism_at(const Call &call, const Fields &fields, std::size_t type_at,
                       std::uint32_t length, std::size_t param_at);

// ---- templates -----------------------------------------------------------------

// Whether the CK_ULONG values of the attribute type go out as 4 bytes.
bool narrowed(CK_ATTRIBUTE_TYPE type);

// Attribute records (type, length, value) read into a template whose values
// point into `values`. A narrowed type sent with 4 bytes is widened.
struct Template {
  std::vector<CK_ATTRIBUTE> attributes;
  std::vector<Bytes> values;

  CK_ATTRIBUTE *data() { return attributes.empty() ? nullptr : attributes.data(); }
  CK_ULONG size() const { return attributes.size(); }
};

Template template_at(std::span<const std::uint8_t> area, std::uint32_t count,
                     std::size_t *used = nullptr);

// Records of `length` bytes at `offset`, within the area of the frame.
std::span<const std::uint8_t> records_at(const Fields &fields, std::size_t offset,
                                         std::uint32_t length);

// The device handle of a new token object; an object that gets none is
// destroyed again.
std::uint32_t issue_object(const Call &call, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE inner);

// ---- registration ----------------------------------------------------------------

void register_slot_token(Dispatcher &dispatcher);  // 0x0A
void register_sessions(Dispatcher &dispatcher);    // 0x0B
void register_keys(Dispatcher &dispatcher);        // 0x0C, 0x13
void register_objects(Dispatcher &dispatcher);     // 0x0D
void register_operations(Dispatcher &dispatcher);  // 0x0E-0x12

}  // namespace hexra::sim::p11
