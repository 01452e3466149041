// One registration function per feature module.
#pragma once

namespace hexra::sim {

class Dispatcher;

// 0xFE: the simulator's own diagnostic feature (not a device feature).
void register_diag_feature(Dispatcher &dispatcher);
// 0x15: the TOLK engine (features/tolk/).
void register_tolk_feature(Dispatcher &dispatcher);

}  // namespace hexra::sim
