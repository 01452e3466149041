// UTC calendar time, thread-safe: gmtime_r, or gmtime_s on Windows (its
// arguments the other way round). Header only: the PKCS#11 module's objects
// use it without the rest of the link.
#pragma once

#include <ctime>

namespace hexra::link {

// `t` as UTC calendar time in `out`; false when it does not convert.
inline bool utc_time(std::time_t t, std::tm &out) noexcept {
#if defined(_WIN32)
  return gmtime_s(&out, &t) == 0;
#else
  return gmtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace hexra::link
