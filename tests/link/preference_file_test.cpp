// Parser of usb_serial.conf: what counts as an entry, line limits, entry limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "preference_file.h"

namespace {

using Entries = std::vector<std::string>;

// The span only points into the text and copies nothing, so the text must outlive it.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

Entries to_vector(const hexra::PreferenceList &list) {
  Entries out;
  // Each view is copied into a string of its own, so the result stays valid after the list is
  // gone, as in parse(), where the list is a temporary.
  for (const auto &entry : list.entries()) out.emplace_back(entry.view());
  return out;
}

Entries parse(std::string_view text) {
  return to_vector(hexra::parse_preference_file(bytes_of(text)));
}

// Same input fed in pieces of `step` bytes.
Entries parse_in_pieces(std::string_view text, std::size_t step) {
  hexra::PreferenceParser parser;
  // substr shortens the last piece: 10 bytes in steps of 7 are fed as 7 and 3. Empty text feeds
  // nothing and goes straight to finish(). The step must not be 0, or the loop would never
  // advance.
  for (std::size_t at = 0; at < text.size(); at += step) {
    parser.feed(bytes_of(text.substr(at, step)));
  }
  // Tells the parser that the input has ended, so that a last line without a newline, such as
  // CD34, still counts.
  parser.finish();
  return to_vector(parser.list());
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct Case {
  const char *what;
  std::string input;
  Entries expected;
};

std::vector<Case> cases() {
  // The longest line that is kept. The limit applies to the raw line without its newline: two
  // blanks and 61 letters make 63 and are skipped, although trimming would leave only 61.
  const std::string s62 = repeat('S', 62);
  // In the NUL case the literal is split because \0 followed by 12 would be read as one octal
  // escape, a newline. The explicit length is needed because a plain C string would end at the
  // NUL; its 10 bytes run up to the 4 of CD34.
  return {
      {"empty input", "", {}},
      {"plain serials in file order", "AB12\nCD34\n", {"AB12", "CD34"}},
      {"last line without newline", "AB12\nCD34", {"AB12", "CD34"}},
      {"comments and blank lines", "# mine\n\n   \n\t\nAB12\n  # indented\n#AB12\n", {"AB12"}},
      {"hash after text is part of the serial", "AB#12\n", {"AB#12"}},
      {"AUTO in any case, trimmed", "AUTO\nauto\n  AuTo \r\naUTO\n", {}},
      {"words near AUTO are serials",
       "AUTO2\nautox\nAUT\nAU TO\n",
       {"AUTO2", "autox", "AUT", "AU TO"}},
      {"trimming spaces, tabs and CR",
       "  AB12 \r\n\tCD34\t\n \v\fEF56\f\n",
       {"AB12", "CD34", "EF56"}},
      {"inner spaces stay", "  AB 12  \r\n", {"AB 12"}},
      {"CRLF file", "# c\r\nAB12\r\nauto\r\nCD34\r\n", {"AB12", "CD34"}},
      {"62 characters are kept", s62 + "\nAB12\n", {s62, "AB12"}},
      {"63 characters are skipped whole", repeat('T', 63) + "\nAB12\n", {"AB12"}},
      {"70 characters are skipped whole", repeat('U', 70) + "\nAB12\n", {"AB12"}},
      {"the limit counts blanks before trimming", "  " + repeat('V', 61) + "\nAB12\n", {"AB12"}},
      {"62 characters and a CR make 63", s62 + "\r\nAB12\n", {"AB12"}},
      {"63 characters at the end without newline", "AB12\n" + repeat('W', 63), {"AB12"}},
      {"62 characters at the end without newline", "AB12\n" + s62, {"AB12", s62}},
      {"a line far longer than any buffer", repeat('X', 100000) + "\nAB12\n", {"AB12"}},
      {"long blank line is skipped, not trimmed into an entry",
       repeat(' ', 70) + "AB12\nCD34\n",
       {"CD34"}},
      {"line holding a NUL byte",
       std::string("AB\0"
                   "12\nCD34\n",
                   10),
       {"CD34"}},
      {"bytes above 0x7F are kept", "\xC3\xA9t\xC3\xA9\n", {"\xC3\xA9t\xC3\xA9"}},
  };
}

TEST(PreferenceFile, EntriesFollowTheLineRules) {
  for (const Case &c : cases()) {
    EXPECT_EQ(parse(c.input), c.expected) << c.what;
  }
}

TEST(PreferenceFile, PiecewiseFeedingGivesTheSameEntries) {
  for (const Case &c : cases()) {
    // Pieces of one byte split every line and every CRLF pair, while 62, 63 and 64 put the cuts
    // right around the line limit. Even 4096 still divides the line of 100000 characters.
    for (std::size_t step : {1u, 2u, 7u, 62u, 63u, 64u, 4096u}) {
      EXPECT_EQ(parse_in_pieces(c.input, step), c.expected) << c.what << ", pieces of " << step;
    }
  }
}

TEST(PreferenceFile, StopsAfterSixteenEntries) {
  // These two lines give no entry, so they must not use up any of the sixteen places.
  std::string text = "# header\nauto\n";
  Entries first16;
  for (int i = 1; i <= 20; ++i) {
    const std::string serial = "SER" + std::to_string(i);
    text += serial + "\n# between\n\n";
    // SER17 to SER20 are in the text but not in the expected list.
    if (i <= 16) first16.push_back(serial);
  }
  EXPECT_EQ(parse(text), first16);

  hexra::PreferenceParser parser;
  EXPECT_FALSE(parser.feed(bytes_of(text))) << "a full list asks for no more input";
  EXPECT_TRUE(parser.done());
  // Input after the list is full must change nothing, and neither must the finish() that follows.
  parser.feed(bytes_of("MORE\n"));
  parser.finish();
  EXPECT_EQ(to_vector(parser.list()), first16);
}

TEST(PreferenceFile, SixteenthEntryWithoutNewlineCounts) {
  std::string text;
  for (int i = 1; i <= 15; ++i) text += "S" + std::to_string(i) + "\n";
  // With fifteen entries complete, the last place is filled by a line that only the end of the
  // input closes.
  text += "LAST";
  const Entries entries = parse(text);
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.back(), "LAST");
}

}  // namespace
