// One registration function per feature module.
#pragma once

namespace hexra::sim {

class Dispatcher;

// 0xFE: the simulator's own diagnostic feature (not a device feature).
void registerDiagFeature(Dispatcher &dispatcher);
// 0x15: the TOLK engine (features/tolk/).
void registerTolkFeature(Dispatcher &dispatcher);

}  // namespace hexra::sim
