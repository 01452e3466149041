/*
 * Generates random decimal PINs, lists the byte patterns such a PIN may leave in memory and
 * searches a core image for them. expect_pin_traces goes through the patterns in the order
 * traces_of returns them, compares the number of hits with the allowance for that form, and adds a
 * non-fatal failure that lists the hit addresses, so one call can report several forms.
 */
#include "pin_traces.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>

namespace hexra::secrets_test {

std::string random_pin(std::size_t digits) {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string pin;
  for (std::size_t i = 0; i < digits; ++i) pin += static_cast<char>('0' + digit(rd));
  return pin;
}

std::vector<Trace> traces_of(const std::string &pin) {
  Bytes text(pin.begin(), pin.end());
  Bytes wide;
  for (char c : pin) wide.insert(wide.end(), {static_cast<std::uint8_t>(c), 0});
  Bytes hash(32);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), hash.data(), &len, EVP_sha256(), nullptr);
  std::vector<Trace> traces = {
      {"text", text}, {"UTF-16 text", std::move(wide)}, {"SHA-256", std::move(hash)}};
  constexpr std::size_t kPiece = 16;
  // The window slides one character at a time: 18 characters give pieces at 0, 1 and 2. Exactly 16
  // give none, as the single piece would repeat the whole text.
  for (std::size_t at = 0; text.size() > kPiece && at + kPiece <= text.size(); ++at) {
    traces.push_back(
        {"text piece", Bytes(text.begin() + static_cast<std::ptrdiff_t>(at),
                             text.begin() + static_cast<std::ptrdiff_t>(at + kPiece))});
  }
  return traces;
}

void expect_pin_traces(const CoreImage &core, const std::string &pin, const std::string &who,
                       std::size_t text_allowed) {
  bool piece_reported = false;  // one failure for all pieces of a text
  for (const Trace &t : traces_of(pin)) {
    // Leaving the loop skips no other form, because traces_of puts the pieces last.
    if (t.form == "text piece" && piece_reported) break;
    const auto at = core.find(t.bytes);
    const bool text = t.form == "text" || t.form == "text piece";
    const std::size_t allowed = text ? text_allowed : 0;
    if (at.size() <= allowed) continue;
    piece_reported = t.form == "text piece";
    std::string where;
    for (std::uint64_t a : at) {
      char address[24];
      std::snprintf(address, sizeof address, "\n  0x%llx: ", static_cast<unsigned long long>(a));
      where += address + core.around(a, t.bytes.size());
    }
    ADD_FAILURE() << who << ": its " << t.form << " " << at.size() << " times, at most " << allowed
                  << " allowed:" << where;
  }
}

bool sanitized_build() {
#ifdef HEXRA_SANITIZED
  return true;
#else
  return false;
#endif
}

}  // namespace hexra::secrets_test
