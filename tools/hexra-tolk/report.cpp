/*
 * Stores each field as both a JSON member and a padded text line, so print only has to pick one
 * form.
 */
#include "report.h"

namespace hexra::tolk_tool {

namespace {
constexpr std::size_t kLabelWidth = 22;
}

void Report::field(const std::string &key, const std::string &label, Json value,
                   std::string human) {
  // Has to come before the move below, which leaves value unusable; an empty text counts as none
  // given.
  if (human.empty()) human = human_text(value);
  object_[key] = std::move(value);
  std::string text = label + ":";
  // "PIN:" is padded to 22 columns; a label of 21 or more characters gets one space instead.
  if (text.size() < kLabelWidth) {
    text.resize(kLabelWidth, ' ');
  } else {
    text += ' ';
  }
  lines_.push_back(text + human);
}

void Report::print(std::FILE *to) const {
  if (json_mode_) {
    std::fprintf(to, "%s\n", object_.dump().c_str());
  } else {
    for (const std::string &l : lines_) std::fprintf(to, "%s\n", l.c_str());
  }
  std::fflush(to);
}

std::string human_text(const Json &value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_array()) {
    std::string out;
    for (const Json &item : value) {
      if (!out.empty()) out += ", ";
      out += human_text(item);
    }
    // An empty array reads as "-", as null does.
    return out.empty() ? "-" : out;
  }
  return value.dump();
}

void notice(const std::string &text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace hexra::tolk_tool
