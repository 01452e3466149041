// The Mach-O architecture check and the macOS-only loader texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/load_messages.h"
#include "client/macho.h"
#include "macho_bytes.h"

namespace hexra::client {
namespace {

using test::fat_header;
using test::kCpuArm64;
using test::kCpuX86_64;
using test::thin_header;
using Archs = std::vector<std::string>;

TEST(MachoArchitectures, FatAndThinHeaders) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> head;
    Archs archs;
  };
  std::vector<std::uint8_t> truncated = fat_header(0xCAFEBABE, {kCpuX86_64, kCpuArm64});
  // The header has 8 bytes and two entries of 20, 48 in all. Without the last padding byte there
  // are 47, too few for the count of 2.
  truncated.pop_back();
  // The magic and an arm64 CPU type, most significant byte first. Thin headers are read as
  // little-endian only, so no architecture results.
  std::vector<std::uint8_t> big_endian_thin = {0xFE, 0xED, 0xFA, 0xCF, 0x01, 0x00, 0x00, 0x0C};
  // Types without a name appear as eight hex digits, so 18 becomes 0x00000012. A count of 64 is
  // still read and 65 gives an empty list. A count of 2 with one entry asks for 48 bytes where 28
  // exist. The seven-byte input ends one byte short of the magic and count, which take eight.
  const std::vector<Case> cases = {
      {"fat 32-bit entries", fat_header(0xCAFEBABE, {kCpuX86_64, kCpuArm64}), {"x86_64", "arm64"}},
      {"fat 64-bit entries", fat_header(0xCAFEBABF, {kCpuArm64, 7, 12}), {"arm64", "i386", "arm"}},
      {"fat unknown type", fat_header(0xCAFEBABE, {0x0100000D}), {"0x0100000d"}},
      {"fat with 64 entries", fat_header(0xCAFEBABF, std::vector<std::uint32_t>(64, 12)),
       Archs(64, "arm")},
      {"fat count 65", fat_header(0xCAFEBABE, std::vector<std::uint32_t>(65, kCpuArm64)), {}},
      {"fat count above the entries", fat_header(0xCAFEBABE, {kCpuArm64}, 2), {}},
      {"fat table cut short", truncated, {}},
      {"fat empty", fat_header(0xCAFEBABE, {}), {}},
      {"thin 64-bit", thin_header(0xFEEDFACF, kCpuArm64), {"arm64"}},
      {"thin 32-bit", thin_header(0xFEEDFACE, 7), {"i386"}},
      {"thin unknown type", thin_header(0xFEEDFACF, 18), {"0x00000012"}},
      {"thin big-endian", big_endian_thin, {}},
      {"ELF", {0x7F, 'E', 'L', 'F', 2, 1, 1, 0}, {}},
      {"seven bytes", {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0}, {}},
      {"empty", {}, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(macho_architectures(c.head), c.archs) << c.name;
}

TEST(ArchitectureMismatch, TextAndWhenThereIsNone) {
  // Two slices, neither of them arm64. The text lists both in the order of the header, joined by a
  // slash.
  const auto fat = fat_header(0xCAFEBABE, {kCpuX86_64, 7});
  const std::optional<std::string> text =
      architecture_mismatch(fat, "arm64", "libhexra.dylib", "/Apps/Hexra/tolk_ostrel_host");
  // Ends the test when there is no text, because the next line dereferences it.
  ASSERT_TRUE(text.has_value());
  // The bundle in the last line follows the running program, not the library: arm64 asks for
  // macos-arm64, and x86_64 in the next case asks for macos-x64.
  EXPECT_EQ(*text,
            "architecture mismatch: this program is arm64 but libhexra.dylib is x86_64/i386.\n"
            "  On macOS a process can only load libraries built for its own architecture; the "
            "machine's CPU does not decide this, and an x86_64 process under Rosetta on Apple "
            "silicon still needs the x86_64 build.\n"
            "  Check with:  file /Apps/Hexra/tolk_ostrel_host\n"
            "  Then use the macos-arm64 release bundle (or build that target).");

  const std::optional<std::string> x64 = architecture_mismatch(
      thin_header(0xFEEDFACF, kCpuArm64), "x86_64", "libhexra_tolk.dylib", "/h");
  ASSERT_TRUE(x64.has_value());
  // Only the first and the last line vary here, so they are cut out at the first and the last
  // newline and the middle is not compared again.
  EXPECT_EQ(x64->substr(0, x64->find('\n')),
            "architecture mismatch: this program is x86_64 but libhexra_tolk.dylib is arm64.");
  EXPECT_EQ(x64->substr(x64->rfind('\n') + 1),
            "  Then use the macos-x64 release bundle (or build that target).");

  // One fitting slice is enough: the file also holds i386, yet an x86_64 program can load it.
  EXPECT_EQ(architecture_mismatch(fat, "x86_64", "libhexra.dylib", "/h"), std::nullopt);
  // A count of 65 yields no architectures at all, and neither do empty contents below. Without a
  // known architecture no mismatch is claimed, even though the entries here say i386 and the
  // program is arm64.
  EXPECT_EQ(architecture_mismatch(fat_header(0xCAFEBABE, std::vector<std::uint32_t>(65, 7)),
                                  "arm64", "libhexra.dylib", "/h"),
            std::nullopt);
  EXPECT_EQ(architecture_mismatch({}, "arm64", "libhexra.dylib", "/h"), std::nullopt);
}

TEST(QuarantineMessage, NamesTheBaseLibraryAndItsDirectory) {
  // The two messages below differ only in the library's path and its directory. The shared parts
  // are kept here, and the xattr command with the directory goes between them.
  const std::string tail =
      "  Use the Developer ID-signed and notarised macOS release. For an older ad-hoc-only "
      "bundle, clear its quarantine flag:\n";
  const std::string last =
      "\n  Transferring the bundle with scp/git or from an internal share avoids the flag "
      "altogether.";
  EXPECT_EQ(quarantine_message("/Applications/Hexra/lib/libhexra.dylib"),
            "cannot load /Applications/Hexra/lib/libhexra.dylib -- blocked by Gatekeeper.\n" +
                tail + "      xattr -dr com.apple.quarantine /Applications/Hexra/lib" + last);
  // A bare file name has no directory part, so the command names the current directory as a dot;
  // an empty argument would make it useless.
  EXPECT_EQ(quarantine_message("libhexra.dylib"),
            "cannot load libhexra.dylib -- blocked by Gatekeeper.\n" + tail +
                "      xattr -dr com.apple.quarantine ." + last);
}

TEST(QuarantineMessage, PolicyRefusalsAreRecognised) {
  // The phrase is found inside a longer loader text, with other words before and after it.
  EXPECT_TRUE(is_policy_refusal("dlopen(x): ... (code signature in <...> not valid for use)"));
  EXPECT_TRUE(is_policy_refusal("x: library load disallowed by system policy"));
  // An ordinary load error must not be taken for a refusal, or the user would be told to clear a
  // quarantine flag for a damaged file.
  EXPECT_FALSE(is_policy_refusal("x: invalid ELF header"));
}

}  // namespace
}  // namespace hexra::client
