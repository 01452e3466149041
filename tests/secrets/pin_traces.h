// A PIN no memory holds by chance, and the forms in which it can be left
// behind: its text (also widened to UTF-16), and the SHA-256 hash the
// protocol sends in its place (the plaintext of the encrypted PIN block).
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "core_image.h"

namespace hexra::secrets_test {

// `digits` random decimal digits, new on every call.
std::string random_pin(std::size_t digits = 12);

struct Trace {
  std::string form;  // "text", "UTF-16 text", "SHA-256", "text piece"
  Bytes bytes;
};
// The whole PIN in each form first; a PIN longer than 16 characters also
// leaves traces as any 16 characters of it (a buffer may hold only a part).
std::vector<Trace> traces_of(const std::string &pin);

// Every trace of `pin` in `core` at most `text_allowed` times as its text
// and text pieces (where a design keeps it) and nowhere in any other form. Failures name
// `who`, the form and the addresses.
void expect_pin_traces(const CoreImage &core, const std::string &pin, const std::string &who,
                       std::size_t text_allowed = 0);

// The environment entry that makes a process keep every block it frees
// (keep_freed_malloc.cpp): what it freed without wiping stays to be found.
inline const test::EnvAdditions kKeepFreed{{"LD_PRELOAD", HEXRA_KEEP_FREED}};

// Whether this build runs under AddressSanitizer, whose shadow memory makes
// core images too large to take and search.
bool sanitized_build();

}  // namespace hexra::secrets_test
