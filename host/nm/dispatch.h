// One request in, one success reply out (or a HostError / other exception).
#pragma once

#include "json.h"
#include "signer.h"

namespace hexra::host {

Json handle_request(Signer &signer, const Json &request);

}  // namespace hexra::host
