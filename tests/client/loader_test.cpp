// Finding and loading the two libraries: candidate directories in a
// temporary tree, the failure texts, and loads of the real built libraries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "client/candidates.h"
#include "client/find_library.h"
#include "client/loader.h"
#include "client/macho.h"
#include "client/tolk_error.h"
#include "hexra_version.h"
#include "macho_bytes.h"
#include "temp_tree.h"

namespace hexra::client {
namespace {

namespace fs = std::filesystem;
using test::TempTree;
using Dirs = std::vector<std::string>;

// HEXRA_BUILD_DIR must expand to a string literal, because it is joined to the rest by literal
// concatenation.
const std::string kBuiltBase = HEXRA_BUILD_DIR "/hexra/src";
const std::string kBuiltProto = HEXRA_BUILD_DIR "/hexra/tolk";

// Reports that every file fits the process. Tests whose library files are empty or garbage use it,
// so the architecture plays no part in them.
std::optional<std::string> no_mismatch(const std::string &) { return std::nullopt; }

// A check as macOS would make it, for a process of the given architecture.
MismatchCheck mismatch_for(std::string process_arch) {
  // The lambda keeps its own copy of process_arch, since the returned check outlives this call.
  return [process_arch](const std::string &path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator make this a variable; without them it would
    // declare a function.
    const Bytes head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return architecture_mismatch(head, process_arch, fs::path(path).filename().string(),
                                 "/opt/hexra/tolk_ostrel_host");
  };
}

TolkError load_error(const Dirs &dirs, const MismatchCheck &check = no_mismatch) {
  try {
    load_libraries(dirs, check);
  } catch (const TolkError &e) {
    // Returned by value, so the tests can look at the text and the fields after the handler has
    // ended. Exceptions of other types pass through and fail the calling test.
    return e;
  }
  ADD_FAILURE() << "the load succeeded";
  // A placeholder that lets the test run on after the recorded failure; its text matches no
  // expectation.
  return TolkError("none");
}

TEST(CandidateDirs, OrderDeduplicationAndBuildDirectories) {
  TempTree tree;
  // Three levels below the tree's root, so that the root is taken for the source tree and its
  // build directories are searched.
  const std::string self = tree.dir("src/host/client");
  // Created before build-a, so the expected order below shows sorting by name and not the order of
  // creation.
  tree.dir("build-b");
  tree.dir("build-a");
  tree.dir("other");
  tree.file("build-notes");  // a file, not a build directory
  const std::string x = tree.path("x");
  const std::string y = tree.path("y");

  // The list has empty entries at the start, in the middle and at the end, and names x twice. What
  // remains is x, y, the own directory, the root and two subdirectories for each build directory.
  // Neither x nor y exists on disk: candidates are listed without a check.
  SearchPlaces places{":" + x + "::" + y + ":" + x + ":", self};
  const std::string r = tree.root();
  EXPECT_EQ(candidate_dirs(places),
            (Dirs{x, y, self, r, r + "/build-a/hexra/src", r + "/build-a/hexra/tolk",
                  r + "/build-b/hexra/src", r + "/build-b/hexra/tolk"}));

  // An entry naming the own directory keeps its first position only.
  places.lib_dir_env = self + "::" + self;
  EXPECT_EQ(candidate_dirs(places),
            (Dirs{self, r, r + "/build-a/hexra/src", r + "/build-a/hexra/tolk",
                  r + "/build-b/hexra/src", r + "/build-b/hexra/tolk"}));

  // Without the variable the own directory comes first.
  places.lib_dir_env.reset();
  EXPECT_EQ(candidate_dirs(places).front(), self);
}

// Restores the working directory and HEXRA_LIB_DIR when a test ends.
class WorkingDirectoryScope {
 public:
  explicit WorkingDirectoryScope(const std::string &dir) : previous_(fs::current_path()) {
    // The value is copied into a string before unsetenv, which may invalidate the pointer getenv
    // returned.
    if (const char *env = std::getenv("HEXRA_LIB_DIR")) lib_dir_ = env;
    unsetenv("HEXRA_LIB_DIR");
    fs::current_path(dir);
  }
  ~WorkingDirectoryScope() {
    fs::current_path(previous_);
    // A variable that was not set at the start stays unset.
    if (lib_dir_) setenv("HEXRA_LIB_DIR", lib_dir_->c_str(), 1);
  }

 private:
  fs::path previous_;
  std::optional<std::string> lib_dir_;
};

TEST(CandidateDirs, LibrariesPlantedInTheWorkingDirectoryAreNeverFound) {
  TempTree tree;
  const std::string planted = tree.dir("downloads");
  tree.file("downloads/libhexra.so");
  tree.file("downloads/libhexra_tolk.so");
  // Declared after the tree, so it is destroyed first: the process leaves the planted directory
  // before the tree is deleted.
  WorkingDirectoryScope in_planted(planted);

  const Dirs dirs = candidate_dirs(SearchPlaces::from_process());
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), planted), dirs.end());
  for (const char *name : {"libhexra.so", "libhexra_tolk.so"}) {
    const auto found = find_library(name, dirs, no_mismatch);
    // The libraries may well be found elsewhere, for example in a build directory, so only a hit
    // under the planted path counts as a failure. The text after << is evaluated only on failure,
    // when found holds a value.
    EXPECT_TRUE(!found || found->rfind(planted, 0) != 0) << *found;
  }
  // Named on purpose, the working directory is searched.
  EXPECT_EQ(candidate_dirs({planted, SearchPlaces::from_process().self_dir}).front(), planted);
}

TEST(CandidateDirs, SourceTreeRootIsThreeLevelsUpAndAbsolute) {
  // From /a/b/c/d the three steps lead over /a/b/c and /a/b to /a. A trailing slash does not count
  // as a level, going above / stays at /, and a relative path is first resolved against the
  // working directory.
  EXPECT_EQ(source_tree_root("/a/b/c/d"), "/a");
  EXPECT_EQ(source_tree_root("/a/b/c/d/"), "/a");
  EXPECT_EQ(source_tree_root("/a/b"), "/");
  EXPECT_EQ(source_tree_root("p/q/r/s"), (fs::current_path() / "p").string());
  // A root that cannot be listed adds no build directories.
  const Dirs dirs = candidate_dirs({std::nullopt, "/nonexistent-hexra/a/b/c"});
  // The own directory and the root stay in the list although neither exists; only the build
  // directories depend on reading the root.
  EXPECT_EQ(dirs, (Dirs{"/nonexistent-hexra/a/b/c", "/nonexistent-hexra"}));
}

// An installed program (<prefix>/bin) finds the libraries in the
// installation's library directory, right after its own directory.
TEST(CandidateDirs, InstalledLibraryDirectoryFollowsTheOwnDirectory) {
  TempTree tree;
  const std::string self = tree.dir("a/b/prefix/bin");
  // lexically_normal works on the text alone, so the path can be computed before the directory
  // exists.
  const std::string lib = (fs::path(self) / HEXRA_BIN_TO_LIB).lexically_normal().string();
  // Nothing has been created there yet, and the answer is an empty string. The same call gives the
  // path once the directory holds a library.
  EXPECT_EQ(installed_lib_dir(self), "");
  fs::create_directories(lib);
  std::ofstream(lib + "/libhexra.so") << "x";
  EXPECT_EQ(installed_lib_dir(self), lib);
  EXPECT_EQ(installed_lib_dir(""), "");

  const Dirs dirs = candidate_dirs({std::nullopt, self});
  // An assertion that ends the test, because the next lines index the first two entries.
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], self);
  EXPECT_EQ(dirs[1], lib);
  EXPECT_EQ(find_library("libhexra.so", dirs, no_mismatch), lib + "/libhexra.so");
}

TEST(CandidateDirs, SplitDropsEmptyEntries) {
  EXPECT_EQ(split_path_list("", ':'), Dirs{});
  EXPECT_EQ(split_path_list("::", ':'), Dirs{});
  // The empty entries between the two colons and after the last one are dropped, which leaves two.
  EXPECT_EQ(split_path_list("/a::/b:", ':'), (Dirs{"/a", "/b"}));
}

TEST(FindLibrary, EachLibraryFoundSeparately) {
  TempTree tree;
  tree.dir("d0/libhexra.so");  // a directory of that name does not count
  tree.file("d1/libhexra.so");
  tree.file("d2/libhexra.so");
  tree.file("d2/libhexra_tolk.so");
  tree.file("real/libhexra_tolk.so.1");
  tree.dir("d3");
  // The link sits in d3 and its target in a directory that is not searched. The expected result is
  // the path of the link, not of its target.
  fs::create_symlink(tree.path("real/libhexra_tolk.so.1"), tree.path("d3/libhexra_tolk.so"));
  // d3 stands before d2, so the order of this list decides and not the names. For the base library
  // d0 is passed over, because the name is a directory there, and d1 wins over d2. For the
  // protocol library d3 wins over d2.
  const Dirs dirs = {tree.path("d0"), tree.path("d1"), tree.path("d3"), tree.path("d2")};

  EXPECT_EQ(find_library("libhexra.so", dirs, no_mismatch), tree.path("d1/libhexra.so"));
  EXPECT_EQ(find_library("libhexra_tolk.so", dirs, no_mismatch), tree.path("d3/libhexra_tolk.so"));
  EXPECT_EQ(find_library("libnone.so", dirs, no_mismatch), std::nullopt);
}

TEST(FindLibrary, SkipsTheWrongArchitectureButFallsBackToIt) {
  TempTree tree;
  tree.file("build-macos-arm64/hexra/src/libhexra.dylib",
            test::thin_header(0xFEEDFACF, test::kCpuArm64));
  tree.file("build-macos-x64/hexra/src/libhexra.dylib",
            test::thin_header(0xFEEDFACF, test::kCpuX86_64));
  // The own directory lies three levels down, which makes the tree's root the source tree. Both
  // build directories become candidates, with arm64 ahead of x64 by name.
  const Dirs dirs = candidate_dirs({std::nullopt, tree.dir("bundle/a/b")});

  EXPECT_EQ(find_library("libhexra.dylib", dirs, mismatch_for("arm64")),
            tree.path("build-macos-arm64/hexra/src/libhexra.dylib"));
  // The arm64 file comes first in the list, so this result requires passing over it.
  EXPECT_EQ(find_library("libhexra.dylib", dirs, mismatch_for("x86_64")),
            tree.path("build-macos-x64/hexra/src/libhexra.dylib"));
  // Only wrong ones: the first found, so that loading it explains why.
  EXPECT_EQ(find_library("libhexra.dylib", dirs, mismatch_for("i386")),
            tree.path("build-macos-arm64/hexra/src/libhexra.dylib"));
}

TEST(LoadLibraries, CannotLocateListsEveryCandidateOnceInOrder) {
  TempTree tree;
  const std::string self = tree.dir("a/b/c");
  tree.dir("build-1");
  // /nowhere/1 is named twice and an empty entry stands between; the message below shows it once,
  // in its first position.
  const Dirs dirs = candidate_dirs({"/nowhere/1::/nowhere/2:/nowhere/1", self});
  const std::string r = tree.root();
  const TolkError e = load_error(dirs);
  EXPECT_EQ(std::string(e.what()),
            "cannot locate libhexra.so / libhexra_tolk.so (looked in: /nowhere/1, /nowhere/2, " +
                self + ", " + r + ", " + r + "/build-1/hexra/src, " + r +
                "/build-1/hexra/tolk). Set HEXRA_LIB_DIR or run from the release bundle "
                "directory.");
  // Nothing was sent to a device, so the error carries neither a transport status nor a status
  // byte.
  EXPECT_EQ(e.transport(), 0);
  EXPECT_EQ(e.tolk_st(), std::nullopt);

  // One of the two is not enough.
  tree.file("a/b/c/libhexra.so");
  // Only the own directory is searched here, and it holds the base library alone. The text still
  // names both libraries.
  EXPECT_EQ(std::string(load_error({self}).what()).rfind("cannot locate libhexra.so", 0), 0u);
}

// Loads the file once more to obtain the dynamic loader's own wording, so that the expected texts
// need not fix what differs between systems.
std::string dlopen_error(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW);
  EXPECT_EQ(handle, nullptr);
  // dlerror returns the text of the latest failure and clears it, so it is called once and its
  // result kept. It gives null when no error is pending.
  const char *err = dlerror();
  return err != nullptr ? err : "";
}

TEST(LoadLibraries, ALibraryThatFailsToLoad) {
  TempTree tree;
  // Enough bytes to be a file, but no ELF magic, so dlopen refuses it.
  const std::vector<unsigned char> garbage = {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'};
  const std::string base = tree.file("lib/libhexra.so", garbage);
  const std::string proto = tree.file("lib/libhexra_tolk.so", garbage);
  // Both files are bad, and the text ends with the error of the base library: it is loaded first
  // and its failure ends the attempt.
  const TolkError e = load_error({tree.path("lib")});
  EXPECT_EQ(std::string(e.what()),
            "cannot load " + base + " / " + proto + ": " + dlopen_error(base));
  EXPECT_EQ(e.transport(), 0);
  EXPECT_EQ(e.tolk_st(), std::nullopt);

  // The real base library loads; the protocol library's failure is reported.
  const std::string real = tree.dir("real");
  // A copy under the tree's own path lets the check at the end ask for exactly this load.
  // RTLD_NOLOAD makes dlopen return a handle only when the library is already in the process.
  fs::copy_file(kBuiltBase + "/libhexra.so", real + "/libhexra.so");
  const std::string bad_proto = tree.file("real/libhexra_tolk.so", garbage);
  EXPECT_EQ(std::string(load_error({real}).what()),
            "cannot load " + real + "/libhexra.so / " + bad_proto + ": " + dlopen_error(bad_proto));
  // Nothing of the failed load stays loaded.
  EXPECT_EQ(dlopen((real + "/libhexra.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(LoadLibraries, WrongArchitectureExplainsInsteadOfLocating) {
  TempTree tree;
  // Mach-O headers in files named .so: the check reads the bytes and not the name, so the macOS
  // explanation can be tested on a system that uses ELF.
  const auto x64 = test::thin_header(0xFEEDFACF, test::kCpuX86_64);
  const std::string base = tree.file("lib/libhexra.so", x64);
  tree.file("lib/libhexra_tolk.so", x64);
  // Both files are for the wrong architecture, so the search falls back to them and the load
  // fails. The text then explains the mismatch in place of a dlopen error or a list of
  // directories.
  const TolkError e = load_error({tree.path("lib")}, mismatch_for("arm64"));
  EXPECT_EQ(std::string(e.what()), "cannot load " + base + " -- " + *mismatch_for("arm64")(base));
  EXPECT_NE(std::string(e.what()).find("this program is arm64 but libhexra.so is x86_64."),
            std::string::npos);
}

// Expands to one expectation for each entry point of the two lists, so an entry point added to a
// list is covered without a change here. The failure text names the pointer that is null.
void expect_all_bound(const Binding &b) {
#define HEXRA_EXPECT_BOUND(name) EXPECT_NE(b.name, nullptr) << #name;
  HEXRA_CLIENT_BASE_ENTRY_POINTS(HEXRA_EXPECT_BOUND)
  HEXRA_CLIENT_TOLK_ENTRY_POINTS(HEXRA_EXPECT_BOUND)
#undef HEXRA_EXPECT_BOUND
}

// Returns the path of the loaded file that contains the function's address, or an empty string
// when no loaded file does.
std::string defining_file(const void *fn) {
  Dl_info info{};
  if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

template <typename Fn>
const void *address_of(Fn fn) {
  const void *p = nullptr;
  static_assert(sizeof fn == sizeof p);
  // The bytes are copied because standard C++ does not guarantee a cast from a function pointer to
  // an object pointer. The assertion above makes sure that both have the same size.
  std::memcpy(&p, &fn, sizeof p);
  return p;
}

TEST(LoadLibraries, TheBuiltLibraries) {
  const LoadedLibraries loaded = load_libraries({kBuiltBase, kBuiltProto});
  EXPECT_EQ(loaded.base_path, kBuiltBase + "/libhexra.so");
  EXPECT_EQ(loaded.proto_path, kBuiltProto + "/libhexra_tolk.so");
  expect_all_bound(loaded.binding);
  std::uint32_t major = 0, minor = 0, patch = 0;
  // All three outputs may be null; the text is returned either way. The second call fills in the
  // numbers.
  EXPECT_STREQ(loaded.binding.hexra_tolk_get_version(nullptr, nullptr, nullptr),
               HEXRA_VERSION_TEXT);
  loaded.binding.hexra_tolk_get_version(&major, &minor, &patch);
  EXPECT_EQ(major, std::uint32_t{HEXRA_VERSION_MAJOR});
  EXPECT_EQ(minor, std::uint32_t{HEXRA_VERSION_MINOR});
  EXPECT_EQ(patch, std::uint32_t{HEXRA_VERSION_PATCH});
}

TEST(LoadLibraries, BothComeFromWhereTheyWereFound) {
  TempTree tree;
  const std::string a = tree.dir("a");
  const std::string b = tree.dir("b");
  fs::copy_file(kBuiltBase + "/libhexra.so", a + "/libhexra.so");
  fs::copy_file(kBuiltProto + "/libhexra_tolk.so", b + "/libhexra_tolk.so");
  // Each directory holds one of the two libraries, so one search has to end in a and the other in
  // b.
  const LoadedLibraries loaded = load_libraries({a, b});
  EXPECT_EQ(loaded.base_path, a + "/libhexra.so");
  EXPECT_EQ(loaded.proto_path, b + "/libhexra_tolk.so");
  // The reported path alone would not show which file was really loaded. The address of a bound
  // function does: it must lie in the copy and not in the library of the build directory.
  EXPECT_EQ(defining_file(address_of(loaded.binding.vorn_cmd_iface_init)), a + "/libhexra.so");
  EXPECT_EQ(defining_file(address_of(loaded.binding.hexra_tolk_get_version)),
            b + "/libhexra_tolk.so");
}

TEST(LoadLibraries, AMissingEntryPointIsNotATolkError) {
  TempTree tree;
  const std::string d = tree.dir("d");
  fs::copy_file(kBuiltBase + "/libhexra.so", d + "/libhexra.so");
  // The file is a valid library, so loading it succeeds and the failure comes later, when the
  // first protocol function is looked up.
  fs::copy_file(kBuiltBase + "/libhexra.so", d + "/libhexra_tolk.so");  // no TOLK exports
  try {
    load_libraries({d});
    ADD_FAILURE() << "the load succeeded";
  } catch (const MissingEntryPoint &e) {
    EXPECT_EQ(std::string(e.what()),
              d + "/libhexra_tolk.so: missing entry point hexra_tolk_get_version");
  }
  // With RTLD_NOLOAD a null result means the library is not in the process: both were unloaded
  // after the missing entry point was noticed.
  EXPECT_EQ(dlopen((d + "/libhexra.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen((d + "/libhexra_tolk.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace hexra::client
