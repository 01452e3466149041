/*
 * Maps a name byte by byte, so "a.b" and "a_b" both give "a_b".
 */
#include "lock_name.h"

namespace hexra::link {

namespace {

bool keep_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::size_t clean_lock_name(const char *name, char (&out)[kLockNameMax + 1]) noexcept {
  if (name == nullptr) name = kLockDefaultName;
  std::size_t n = 0;
  // The bound leaves out[64] free for the terminator when a name is cut.
  for (; n < kLockNameMax && name[n] != '\0'; ++n) {
    const auto c = static_cast<unsigned char>(name[n]);
    out[n] = keep_byte(c) ? static_cast<char>(c) : '_';
  }
  out[n] = '\0';
  return n;
}

}  // namespace hexra::link
