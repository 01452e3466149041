// Small text helpers of the protocol client.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace hexra::client {

// Replaces each %s, %d or %u of the template, left to right, by the next
// argument (already rendered as text). "%%" stays a literal '%'.
std::string fill(std::string_view tmpl, std::initializer_list<std::string> args);

// A wide-character text as UTF-8; characters outside Unicode become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// "0x" and at least `digits` lower-case hexadecimal digits.
std::string hex_u32(std::uint32_t value, int digits);

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_strict_utf8(std::span<const std::uint8_t> bytes);

}  // namespace hexra::client
