// The 32 entry points of libhexra and libhexra_tolk through which the device
// handle reaches both libraries, as function pointers with the libraries' own
// types. The loader fills one Binding from the loaded files; tests fill one
// with functions of their own.
#pragma once

#include "hexra/link.h"
#include "hexra/tolk.h"

// X(name) for each entry point resolved in libhexra.
#define HEXRA_CLIENT_BASE_ENTRY_POINTS(X) \
  X(vorn_auto_detect_serial)              \
  X(vorn_cmd_iface_init)                  \
  X(vorn_cmd_iface_deinit)

// X(name) for each entry point resolved in libhexra_tolk.
#define HEXRA_CLIENT_TOLK_ENTRY_POINTS(X)   \
  X(hexra_tolk_get_version)                 \
  X(hexra_tolk_get_info)                    \
  X(hexra_tolk_get_session_capabilities)    \
  X(hexra_tolk_device_init)                 \
  X(hexra_tolk_cert_inject)                 \
  X(hexra_tolk_cert_read)                   \
  X(hexra_tolk_auth_setup)                  \
  X(hexra_tolk_auth_update)                 \
  X(hexra_tolk_auth_setup_enc)              \
  X(hexra_tolk_auth_update_enc)             \
  X(hexra_tolk_uv_authenticate)             \
  X(hexra_tolk_get_key_agreement)           \
  X(hexra_tolk_derive_session_keys)         \
  X(hexra_tolk_uv_authenticate_enc)         \
  X(hexra_tolk_uv_authenticate_session_enc) \
  X(hexra_tolk_sign_session_init)           \
  X(hexra_tolk_ask_manage)                  \
  X(hexra_tolk_ask_manage_ex)               \
  X(hexra_tolk_ask_list)                    \
  X(hexra_tolk_ask_get_info)                \
  X(hexra_tolk_ask_attestation)             \
  X(hexra_tolk_dik_attestation)             \
  X(hexra_tolk_get_counter)                 \
  X(hexra_tolk_ask_sign)                    \
  X(hexra_tolk_ask_sign_session)            \
  X(hexra_tolk_evidence_parse_v3)           \
  X(hexra_tolk_dik_pubkey_read)             \
  X(hexra_tolk_cert_chain_status)           \
  X(hexra_tolk_cert_chain_lock)

namespace hexra::client {

struct Binding {
#define HEXRA_CLIENT_FIELD(name) decltype(&::name) name = nullptr;
  HEXRA_CLIENT_BASE_ENTRY_POINTS(HEXRA_CLIENT_FIELD)
  HEXRA_CLIENT_TOLK_ENTRY_POINTS(HEXRA_CLIENT_FIELD)
#undef HEXRA_CLIENT_FIELD
};

}  // namespace hexra::client
