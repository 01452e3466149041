// The loader's failure texts, built as pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hexra::client {

std::string cannot_locate_message(std::string_view base_name, std::string_view proto_name,
                                  const std::vector<std::string> &dirs);
std::string cannot_load_message(std::string_view base_path, std::string_view proto_path,
                                std::string_view loader_error);
std::string cannot_load_mismatch_message(std::string_view path, std::string_view mismatch);

// True when the platform loader's text says the system's code-signing policy
// refused the file (macOS Gatekeeper).
bool is_policy_refusal(std::string_view loader_error);

// The four-line Gatekeeper text for a blocked base library; names the base
// library's directory ("." when the path has none).
std::string quarantine_message(std::string_view base_path);

}  // namespace hexra::client
