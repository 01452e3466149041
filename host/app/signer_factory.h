// The signer the host runs with.
#pragma once

#include <memory>

#include "signer.h"

namespace hexra::host {

std::unique_ptr<Signer> make_signer();

}  // namespace hexra::host
