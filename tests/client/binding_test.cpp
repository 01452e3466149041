// The process-wide binding: no binding after a failure, so the next attempt
// searches again; once made, it serves lib_version and new device handles.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "client/loader.h"
#include "client/tolk_device.h"
#include "client/tolk_error.h"
#include "hexra_version.h"
#include "temp_tree.h"

namespace hexra::client {
namespace {

TEST(ProcessBinding, FailureLeavesNoBindingThenLoadsOnce) {
  test::TempTree tree;
  const std::string empty = tree.dir("a/b/c");
  EXPECT_THROW(binding({"", empty}), TolkError);

  const std::string dirs = HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk";
  ASSERT_EQ(setenv("HEXRA_LIB_DIR", dirs.c_str(), 1), 0);
  EXPECT_EQ(lib_version(), HEXRA_VERSION_TEXT);
  const Binding &first = binding();
  // Kept for the life of the process: a later search is not made.
  EXPECT_EQ(&binding({"", empty}), &first);
  EXPECT_NO_THROW(TolkDevice device);
}

}  // namespace
}  // namespace hexra::client
