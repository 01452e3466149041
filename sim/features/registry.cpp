#include "dispatch.h"
#include "features/features.h"

namespace hexra::sim {

Dispatcher makeDispatcher() {
  Dispatcher dispatcher;
  registerDiagFeature(dispatcher);
  return dispatcher;
}

}  // namespace hexra::sim
