// The simulated device's live secrets (its UV token, the signing session's
// token, the last key agreement's keys), read from the simulator, and the
// check that a core image holds each at most where the design keeps it.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

#include "core_image.h"
#include "sim_fixture.h"

namespace hexra::secrets_test {

// `ctl secrets SERIAL`: name → bytes, only those the device holds now. Each
// name of `expected` must be among them (a check against nothing is none).
std::map<std::string, Bytes> device_secrets(const test::Simulator &sim, const std::string &serial,
                                            std::initializer_list<const char *> expected);

// Every secret of `secrets` in `core` at most `allowed[name]` times (0 when
// not named). Failures name `who`, the secret and the addresses.
void expect_secrets(const CoreImage &core, const std::map<std::string, Bytes> &secrets,
                    const std::map<std::string, std::size_t> &allowed, const std::string &who);

}  // namespace hexra::secrets_test
