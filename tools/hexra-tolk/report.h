// What a command reports: one JSON object for --json, and lines of text for
// people. Commands add fields with both a key and a label; the human text of
// a field is its value unless a command gives one.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hexra::tolk_tool {

using Json = nlohmann::ordered_json;

class Report {
 public:
  explicit Report(bool json) : json_mode_(json) {}

  bool json_mode() const { return json_mode_; }

  // A field shown to people as "label: text".
  void field(const std::string &key, const std::string &label, Json value, std::string human = {});
  // A field for scripts only.
  void data(const std::string &key, Json value) { object_[key] = std::move(value); }
  // A line for people only.
  void line(std::string text) { lines_.push_back(std::move(text)); }

  Json &object() { return object_; }

  // The JSON object on one line, or the text lines.
  void print(std::FILE *to) const;

 private:
  bool json_mode_;
  Json object_ = Json::object();
  std::vector<std::string> lines_;
};

// A value as people read it: strings as they are, booleans yes/no, arrays
// joined with ", ", null as "-".
std::string human_text(const Json &value);

// Progress and prompts go to standard error, so standard output stays the
// command's result.
void notice(const std::string &text);

}  // namespace hexra::tolk_tool
