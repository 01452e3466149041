// The signer the host runs with.
#pragma once

#include <memory>

#include "signer.h"
#include "startup.h"

namespace hexra::host {

std::unique_ptr<Signer> make_signer(const Dirs &dirs);

}  // namespace hexra::host
