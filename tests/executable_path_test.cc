// Where the running executable lies, as the system tells it (/proc) and as
// exec was handed it when there is no /proc; and where the database goes
// from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lite/ULite.h"
#include "program/MainBlock.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// The dynamic loader that the programs here start through.
constexpr char kLoader[] = "/lib64/ld-linux-x86-64.so.2";

// Directories the probe is copied into: any bytes may name one.
const std::string kDirectoryNames[] = {
    "k", "caf\xc3\xa9 \xe6\x97\xa5", "raw \xff\xfe bytes", "it's", "new\nline"};

class ExecutablePath : public ::testing::TestWithParam<bool> {
 protected:
  bool without_proc() const { return GetParam(); }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    if (without_proc())
      GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
    // The temporary directory may lie behind a symbolic link itself.
    real = std::filesystem::canonical(dir.path()).string();
    MakeDirectory(dir / "elsewhere");
    MakeDirectory(dir / "links");
    // The dynamic loader, in a directory of the test's own: a run that
    // took the loader's directory for its own writes nowhere else.
    MakeDirectory(dir / "loader");
    std::filesystem::copy_file(kLoader, dir / "loader/ld.so");
    std::filesystem::permissions(dir / "loader/ld.so",
                                 std::filesystem::perms::owner_all);
  }
  // What the probe at `command` printed, run in `cwd` (removed first when
  // `remove_cwd`): its path, a line end, its name.
  std::string Probe(const std::string& command, const std::string& cwd,
                    bool remove_cwd = false,
                    const std::vector<std::string>& args = {}) {
    const RunResult run = RunKestrel(command, {.args = args,
                                               .cwd = cwd,
                                               .remove_cwd = remove_cwd,
                                               .without_proc = without_proc()});
    if (run.status == kNoNamespace)
      skip_ = kNoNamespaceReason;
    else
      EXPECT_EQ(run.status, 0) << command << "\n" << run.err;
    return run.out;
  }
  TempDir dir;
  std::string real;
  std::string skip_;
};

TEST_P(ExecutablePath, IsTheFullPathOfTheFileWhateverItWasStartedBy) {
  for (const std::string& name : kDirectoryNames) {
    const std::string exe = dir / (name + "/probe");
    MakeDirectory(dir / name);
    CopyExecutable(KESTREL_PATH_PROBE, exe);
    const std::string link = dir / ("links/" + name);
    ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
    const std::string expected = real + "/" + name + "/probe\nprobe";
    const struct {
      const char* how;
      std::string command;
      std::vector<std::string> args;
    } ways[] = {
        {"by its full path", exe, {}},
        {"by a path relative to the current directory",
         "../" + name + "/probe",
         {}},
        {"through a symbolic link", link, {}},
        // As a program on a noexec mount is started.
        {"through the dynamic loader",
         dir / "loader/ld.so",
         {"../" + name + "/probe"}},
    };
    for (const auto& way : ways) {
      const std::string out =
          Probe(way.command, dir / "elsewhere", false, way.args);
      if (!skip_.empty()) GTEST_SKIP() << skip_;
      EXPECT_EQ(out, expected) << way.how << " in \"" << name << "\"";
    }
  }
}

// A relative path that no current directory resolves gives no path at all:
// the current directory never stands in.
TEST_P(ExecutablePath, FromADirectoryThatIsGone) {
  MakeDirectory(dir / "k");
  CopyExecutable(KESTREL_PATH_PROBE, dir / "k/probe");
  const std::string by_full_path =
      Probe(dir / "k/probe", dir / "elsewhere", true);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  EXPECT_EQ(by_full_path, real + "/k/probe\nprobe");
  MakeDirectory(dir / "elsewhere");
  const std::string relative = Probe("../k/probe", dir / "elsewhere", true);
  // /proc still says where the file is; exec's relative path leads nowhere.
  EXPECT_EQ(relative, without_proc() ? "\n" : real + "/k/probe\nprobe");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutProc, ExecutablePath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithoutProc" : "WithProc";
                         });

// Started through the dynamic loader, the installation is still the
// program's own directory, and nothing lands beside the loader.
TEST(ExecutablePathOfARun, ThroughTheLoaderIsTheProgramsOwn) {
  TempDir loader;
  std::filesystem::copy_file(kLoader, loader / "ld.so");
  std::filesystem::permissions(loader / "ld.so",
                               std::filesystem::perms::owner_all);
  const Installation at;
  const RunResult run = RunKestrel(loader / "ld.so", {.args = {at.exe()}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_NE(run.out, Report(kZeros));
  EXPECT_TRUE(Exists(at.database()));
  EXPECT_EQ(ListDir(loader.path()), std::vector<std::string>{"ld.so"});
}

TEST(DatabasePath, LiesBesideTheExecutableOrNowhere) {
  const struct {
    const char* executable;
    const char* database;
  } cases[] = {
      {"/opt/kestrel/kestrel", "/opt/kestrel/kestrel.db"},
      {"/kestrel", "/kestrel.db"},
      {"kestrel", ""},  // names no directory: never the current one
      {"", ""},         // no path could be read
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrel::DatabasePath(c.executable), c.database) << c.executable;
}

}  // namespace
