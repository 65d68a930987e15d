// The engine library file as Linux sees it: its mode, and the temporary
// files that dead processes left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lite/ULite.h"
#include "tests/support.h"

namespace {

using testing_support::ListDir;
using testing_support::TempDir;
using testing_support::WriteFile;

// The members are initialised in the order they stand in, so dir must come before path, which is
// built from it.
class KernelPosixTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "db.dll";
};

TEST_F(KernelPosixTest, LibraryIsReadableByAllWhateverTheUmask) {
  // Under this umask a plain create that asks for 0644 would yield 0600. The umask belongs to the
  // whole process, so it is put back before any check can end the test.
  const mode_t saved = ::umask(077);
  { const ULite::TLiteKernel kernel(path); }
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(KernelPosixTest, MakingTheLibraryClearsWhatDeadRunsLeft) {
  // Once waitpid has reaped the child, its pid names no running process, so a temporary file that
  // carries it has no owner.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string live = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  for (const std::string& name :
       {"db.dll.tmp-" + gone + "-3", "db.dll.tmp-" + live + "-7",
        std::string("db.dll.tmp-x"), "other.tmp-" + gone + "-1"})
    WriteFile(dir / name, "left");
  { const ULite::TLiteKernel kernel(path); }
  EXPECT_EQ(
      ListDir(dir.path()),
      (std::vector<std::string>{"db.dll", "db.dll.tmp-" + live + "-7",
                                "db.dll.tmp-x", "other.tmp-" + gone + "-1"}));
}

}  // namespace
