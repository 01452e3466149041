// The result reply shared by every final: length byte and result bytes.
#pragma once

#include <cstdint>

#include "hexra/engine.h"

namespace hexra::engine {

// Reads a final's reply from the shared frame buffer into `md`. A reported
// length above the reply's room is E_OVERFLOW and leaves `md` untouched.
vorn_status_t read_result(const std::uint8_t *frame, vorn_dgst_t *md) noexcept;

}  // namespace hexra::engine
