// One registration function per feature module.
#pragma once

namespace hexra::sim {

class Dispatcher;

// 0xFE: the simulator's own diagnostic feature (not a device feature).
void registerDiagFeature(Dispatcher &dispatcher);

}  // namespace hexra::sim
