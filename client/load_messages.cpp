/*
 * Fills the templates of messages.h with names, paths and loader text, touching no files and
 * loading nothing. The loader picks among them after a failure, using is_policy_refusal to choose
 * the quarantine text over the general one.
 */
#include "client/load_messages.h"

#include "client/messages.h"
#include "client/text.h"

namespace hexra::client {

std::string cannot_locate_message(std::string_view base_name, std::string_view proto_name,
                                  const std::vector<std::string> &dirs) {
  std::string joined;
  for (const std::string &dir : dirs) joined += (joined.empty() ? "" : ", ") + dir;
  return fill(msg::kCannotLocate, {std::string(base_name), std::string(proto_name), joined});
}

std::string cannot_load_message(std::string_view base_path, std::string_view proto_path,
                                std::string_view loader_error) {
  return fill(msg::kCannotLoad,
              {std::string(base_path), std::string(proto_path), std::string(loader_error)});
}

std::string cannot_load_mismatch_message(std::string_view path, std::string_view mismatch) {
  return fill(msg::kCannotLoadMismatch, {std::string(path), std::string(mismatch)});
}

// A case-sensitive search for either marker anywhere in the loader's text.
bool is_policy_refusal(std::string_view loader_error) {
  return loader_error.find(msg::kLoaderPolicyMarker1) != std::string_view::npos ||
         loader_error.find(msg::kLoaderPolicyMarker2) != std::string_view::npos;
}

std::string quarantine_message(std::string_view base_path) {
  const std::size_t slash = base_path.find_last_of('/');
  std::string dir =
      slash == std::string_view::npos ? std::string() : std::string(base_path.substr(0, slash));
  // Two cases leave the directory empty: "/libhexra.dylib" has its slash at 0 and gives "/", while
  // "libhexra.dylib" has no slash and gives ".". A path such as "/opt/hexra/libhexra.dylib" keeps
  // "/opt/hexra".
  if (dir.empty()) dir = slash == 0 ? "/" : ".";
  return fill(msg::kQuarantineLine1, {std::string(base_path)}) + "\n" + msg::kQuarantineLine2 +
         "\n" + fill(msg::kQuarantineLine3, {dir}) + "\n" + msg::kQuarantineLine4;
}

}  // namespace hexra::client
