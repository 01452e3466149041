#include "dispatch.h"
#include "features/features.h"

namespace hexra::sim {

Dispatcher makeDispatcher() {
  Dispatcher dispatcher;
  registerDiagFeature(dispatcher);
  registerTolkFeature(dispatcher);
  return dispatcher;
}

}  // namespace hexra::sim
