// One registration function per feature module.
#pragma once

namespace hexra::sim {

class Dispatcher;

// 0xFE: the simulator's own diagnostic feature (not a device feature).
void register_diag_feature(Dispatcher &dispatcher);
// 0x15: the TOLK engine (features/tolk/).
void register_tolk_feature(Dispatcher &dispatcher);
// 2: the hash and HMAC engine (features/engine/hash.cpp).
void register_hash_feature(Dispatcher &dispatcher);
// 3: the CMAC engine (features/engine/cmac.cpp).
void register_cmac_feature(Dispatcher &dispatcher);
// 5: the block-cipher engine (features/engine/block_modes.cpp).
void register_block_feature(Dispatcher &dispatcher);
// 0, 6 and 0x16: maintenance, DRBG and device information
// (features/engine/maintenance.cpp).
void register_maintenance_feature(Dispatcher &dispatcher);
// 1: the key-slot engine (features/engine/keys.cpp).
void register_keys_feature(Dispatcher &dispatcher);
// 4: the key-derivation engine (features/engine/keys.cpp).
void register_kdf_feature(Dispatcher &dispatcher);
// 7: the elliptic-curve and RSA engine (features/engine/pubkey.cpp).
void register_pubkey_feature(Dispatcher &dispatcher);
// 8: the ChaCha20 and ChaCha20-Poly1305 engine (features/engine/chacha.cpp).
void register_chacha_feature(Dispatcher &dispatcher);

// 0x0A-0x13: the PKCS#11 engine (features/p11/).
void register_p11_feature(Dispatcher &dispatcher);

}  // namespace hexra::sim
