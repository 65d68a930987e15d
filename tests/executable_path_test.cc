// Where the program's files go when /proc cannot say where the executable
// is: beside the executable still, whatever the current directory, and
// nowhere at all when nothing says where it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lite/ULite.h"
#include "platform/publish.h"
#include "program/MainBlock.h"
#include "tests/support.h"

namespace {

using testing_support::CopyExecutable;
using testing_support::ListDir;
using testing_support::MakeDirectory;
using testing_support::Query;
using testing_support::ReadFile;
using testing_support::Report;
using testing_support::TempDir;

constexpr int kNoNamespace = 125;

struct Outcome {
  int status;
  std::string out;
};

// Runs `command` (as exec is handed it) in `cwd`, in a mount namespace of
// its own with an empty /proc, after removing `cwd` when `remove_cwd`.
Outcome RunWithoutProc(const std::string& command, const std::string& cwd,
                       const std::string& out_path, bool remove_cwd) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out =
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    // Private first, so that the empty /proc stays in this namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      ::_exit(kNoNamespace);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (remove_cwd && ::rmdir(cwd.c_str()) != 0) ::_exit(126);
    ::execl(command.c_str(), command.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          ReadFile(out_path)};
}

class WithoutProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
    MakeDirectory(dir / "k");
    MakeDirectory(dir / "elsewhere");
    MakeDirectory(dir / "links");
    CopyExecutable(KESTREL_EXE, dir / "k/kestrel");
    ASSERT_EQ(
        ::symlink((dir / "k/kestrel").c_str(), (dir / "links/kestrel").c_str()),
        0);
  }
  Outcome RunIn(const std::string& command, const std::string& cwd,
                bool remove_cwd = false) {
    Outcome run = RunWithoutProc(command, cwd, dir / "out", remove_cwd);
    if (run.status == kNoNamespace)
      skip_ = "no mount namespace of our own here (needs root)";
    return run;
  }
  TempDir dir;
  std::string skip_;
};

TEST_F(WithoutProcTest,
       FilesLieBesideTheExecutableWhateverTheCurrentDirectory) {
  const std::string elsewhere = dir / "elsewhere";
  const struct {
    const char* what;
    std::string command;
  } cases[] = {
      {"by its full path", dir / "k/kestrel"},
      {"by a path relative to the current directory", "../k/kestrel"},
      {"through a symbolic link elsewhere", dir / "links/kestrel"},
  };
  std::string uid;
  for (const auto& c : cases) {
    const Outcome run = RunIn(c.command, elsewhere);
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_TRUE(ListDir(elsewhere).empty()) << c.what;
    EXPECT_EQ(ListDir(dir / "k"),
              (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}))
        << c.what;
    // One installation, whichever way it was started.
    if (uid.empty()) uid = ULite::ReadUID(dir / "k/db.dll");
    EXPECT_NE(uid, ULite::kFailureUID);
    EXPECT_EQ(run.out, Report(uid)) << c.what;
  }
  using Rows = std::vector<std::vector<std::string>>;
  const std::string db = dir / "k/kestrel.db";
  EXPECT_EQ(Query(db, "SELECT value FROM meta WHERE rowid='generator'"),
            Rows{{"kestrel"}});
  EXPECT_EQ(Query(db, "SELECT value FROM meta WHERE rowid='uuid'"),
            Rows{{uid}});
}

TEST_F(WithoutProcTest, NothingIsMadeWhenNothingSaysWhereTheExecutableIs) {
  // A relative path from a directory that is gone resolves to nothing.
  const std::string gone = dir / "elsewhere";
  const Outcome run = RunIn("../k/kestrel", gone, true);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(ULite::kFailureUID));
  EXPECT_EQ(ListDir(dir / "k"), std::vector<std::string>{"kestrel"});
}

// The same without a process: an empty executable path names no directory,
// and nothing is made in the current one.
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
