/*
 * Builds a Dispatcher by passing one local object through the register functions in turn and
 * returning it; a new feature needs its own call here to be included.
 */
#include "dispatch.h"
#include "features/features.h"

namespace hexra::sim {

Dispatcher make_dispatcher() {
  Dispatcher dispatcher;
  register_diag_feature(dispatcher);
  register_tolk_feature(dispatcher);
  register_hash_feature(dispatcher);
  register_cmac_feature(dispatcher);
  register_block_feature(dispatcher);
  register_chacha_feature(dispatcher);
  register_maintenance_feature(dispatcher);
  register_keys_feature(dispatcher);
  register_kdf_feature(dispatcher);
  register_pubkey_feature(dispatcher);
  register_p11_feature(dispatcher);
  return dispatcher;
}

}  // namespace hexra::sim
