// Nothing says where the executable is: no installation is made, in the
// current directory or anywhere else. (Runs without /proc are in the fault
// campaign.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lite/ULite.h"
#include "platform/publish.h"
#include "program/MainBlock.h"
#include "tests/support.h"

namespace {

using testing_support::ListDir;
using testing_support::TempDir;

// An empty executable path names no directory, and nothing is made in the
// current one.
TEST(NoExecutablePath, MakesNoInstallationInTheCurrentDirectory) {
  const TempDir cwd;
  // A leftover of a killed run, which only a run in this directory sweeps.
  const std::string leftover = platform::NewLeftoverName();
  testing_support::WriteFile(cwd / leftover, "");
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  EXPECT_EQ(kestrel::DatabasePath(""), "");
  ULite::Start("");
  EXPECT_FALSE(ULite::LiteKernel->Handle.loaded());
  EXPECT_EQ(ULite::LiteUID, ULite::kFailureUID);
  ULite::Stop();
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(ListDir(cwd.path()), std::vector<std::string>{leftover});
}

}  // namespace
