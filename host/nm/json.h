// The host's JSON type: objects keep their keys in message order, so replies
// go out and log lines read in the order they were built or received.
#pragma once

#include <nlohmann/json.hpp>

namespace hexra::host {
using Json = nlohmann::ordered_json;
}
