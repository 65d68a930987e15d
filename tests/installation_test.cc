// Where and how a first run makes the installation: the files' modes, the
// deepest directory that can hold it, and runs in which nothing says at
// once where the executable is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lite/ULite.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

TEST(Installation, FileModesFollowTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{077, 0600}, {027, 0640},  {022, 0644},
               {0, 0644},   {0277, 0400}, {0477, 0600}};
  for (const auto& c : cases) {
    Installation at;
    const RunResult run = RunKestrel(
        at.exe(), {.args = {}, .file_mode_mask = static_cast<int>(c.umask)});
    ASSERT_EQ(run.status, 0);
    // Whatever the umask, its owner reads the stamp back, then and later.
    EXPECT_NE(run.out, Report(kZeros))
        << "under umask 0" << std::oct << c.umask;
    EXPECT_EQ(RunKestrel(at.exe()).out, run.out)
        << "under umask 0" << std::oct << c.umask;
    for (const std::string& file : {at.library(), at.database()}) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 07777, c.mode)
          << file << " under umask 0" << std::oct << c.umask;
    }
  }
}

TEST(Installation, DeepestDirectoryInWhichTheEngineMakesADatabase) {
  // The engine makes a database only where its journal's name fits in 512
  // bytes, and its temporary name is six bytes longer than "kestrel.db", so
  // "<dir>/kestrel.db" may have 498.
  constexpr std::size_t kLongest = 498;
  const std::string name = "/kestrel.db";
  TempDir top;
  std::string dir = top.path();
  while (dir.size() + name.size() < kLongest) {
    const std::size_t left = kLongest - name.size() - dir.size();
    // Each step adds "/" and a name; never leave one byte for the last.
    std::size_t length = std::min<std::size_t>(left - 1, 200);
    if (left - 1 - length == 1) --length;
    dir.append(1, '/').append(length, 'd');
    MakeDirectory(dir);
  }
  ASSERT_EQ((dir + name).size(), kLongest);
  CopyExecutable(KESTREL_EXE, dir + "/kestrel");
  const RunResult run = RunKestrel(dir + "/kestrel");
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out, Report(ULite::kFailureUID));
  EXPECT_EQ(Query(dir + name, "SELECT count(*) FROM meta"), Rows{{"6"}});
  EXPECT_EQ(ListDir(dir),
            (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}));
}

// Without /proc, nothing says at once where the executable is: its files
// must still lie beside it, never in the current directory.
class WithoutProc : public ::testing::Test {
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
  // Runs `command` (as exec is handed it) in `cwd`, removed first when
  // `remove_cwd`.
  RunResult RunIn(const std::string& command, const std::string& cwd,
                  bool remove_cwd = false) {
    RunResult run = RunKestrel(command, {.args = {},
                                         .cwd = cwd,
                                         .remove_cwd = remove_cwd,
                                         .without_proc = true});
    if (run.status == kNoNamespace) skip_ = kNoNamespaceReason;
    return run;
  }
  TempDir dir;
  std::string skip_;
};

TEST_F(WithoutProc, FilesLieBesideTheExecutableWhateverTheCurrentDirectory) {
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
    const RunResult run = RunIn(c.command, elsewhere);
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_TRUE(ListDir(elsewhere).empty()) << c.what;
    EXPECT_EQ(ListDir(dir / "k"),
              (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}))
        << c.what;
    // One installation, whichever way it was started.
    if (uid.empty()) uid = testing_support::ReadUID(dir / "k/db.dll");
    EXPECT_NE(uid, ULite::kFailureUID);
    EXPECT_EQ(run.out, Report(uid)) << c.what;
  }
  const std::string db = dir / "k/kestrel.db";
  EXPECT_EQ(Query(db, "SELECT value FROM meta WHERE rowid='generator'"),
            Rows{{"kestrel"}});
  EXPECT_EQ(Query(db, "SELECT value FROM meta WHERE rowid='uuid'"),
            Rows{{uid}});
}

TEST_F(WithoutProc, NothingIsMadeWhenNothingSaysWhereTheExecutableIs) {
  // A relative path from a directory that is gone resolves to nothing.
  const RunResult run = RunIn("../k/kestrel", dir / "elsewhere", true);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(ULite::kFailureUID));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ListDir(dir / "k"), std::vector<std::string>{"kestrel"});
}

}  // namespace
