// The name of a device's lock, the same on every platform: the serial (or
// "mutex" without one) with every byte but ASCII letters, digits and '-'
// turned into '_', cut after 64 bytes.
#pragma once

#include <cstddef>

namespace hexra::link {

constexpr std::size_t kLockNameMax = 64;
constexpr const char kLockDefaultName[] = "mutex";

// Writes the cleaned name of `name` (nullptr: "mutex") into `out`, returns
// its length; 0 means there is no usable name.
std::size_t clean_lock_name(const char *name, char (&out)[kLockNameMax + 1]) noexcept;

// The counted wait shared by both mechanisms: an attempt every 50 ms, E_BUSY
// once 50 seconds of pauses have gone by.
constexpr long kLockRetryMs = 50;
constexpr long kLockGiveUpMs = 50'000;

}  // namespace hexra::link
