// First runs at the same moment, a sweep that meets a live writer, and
// filesystems that cannot do what a first run would rather use: a
// no-replace move, or a directory lock that nobody else holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "lite/Publish.h"
#include "lite/ULite.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

// `runs_at_once` first runs of `at`, each started as `command` (strace's
// arguments, or none to run the program itself), all at the same moment:
// describes how they disagreed, or empty.
std::string FirstRunsAtOnce(const Installation& at, int runs_at_once,
                            const std::vector<std::string>& command = {}) {
  std::vector<std::future<RunResult>> runs;
  runs.reserve(static_cast<std::size_t>(runs_at_once));
  for (int i = 0; i < runs_at_once; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      if (command.empty()) return RunKestrel(at.exe());
      std::vector<std::string> args = command;
      args.push_back(at.exe());
      return RunKestrel(kStrace, {.args = args});
    }));
  std::set<std::string> outputs;
  for (auto& run : runs) {
    const RunResult result = run.get();
    if (result.status != 0)
      return "a run ended with " + std::to_string(result.status);
    outputs.insert(result.out);
  }
  const std::string uid = testing_support::ReadUID(at.library());
  if (uid == kZeros) return "no installation";
  if (outputs != std::set<std::string>{Report(uid)}) return "the runs disagree";
  if (std::string damage = Damage(at); !damage.empty()) return damage;
  if (!HoldsUID(at.database(), uid))
    return "the database does not hold the UID";
  if (!at.Strays().empty()) return "left " + at.Strays().front();
  return {};
}

TEST(Concurrency, FirstRunsAtOnceAgreeOnOneInstallation) {
  for (int round = 0; round < 200; ++round) {
    Installation at;
    ASSERT_EQ(FirstRunsAtOnce(at, 3), "") << "round " << round;
  }
}

// A run that cannot see the writer's process still leaves the writer's
// file alone: what keeps it is the writer's lock, not its process ID.
TEST(Concurrency, LiveWriterInAnotherPidNamespaceKeepsItsFile) {
  if (RunKestrel("/usr/bin/unshare",
                 {.args = {"-p", "-f", "--mount-proc", "/bin/true"}})
          .status != 0)
    GTEST_SKIP() << "no PID namespaces here";
  Installation at;
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  // This test is the writer: a new database lies aside, not yet named.
  std::optional<publish::AsideFile> live =
      publish::AsideFile::Named(at.database(), testing_support::Real());
  ASSERT_TRUE(live);
  const std::string aside = live->path().substr(at.dir.path().size() + 1);
  // Beside it, the same file of a writer that is gone: that one goes.
  const std::string abandoned =
      publish::NewTemporaryName(testing_support::Real());
  WriteFile(at.dir / abandoned, "");
  const RunResult other = RunKestrel(
      "/usr/bin/unshare", {.args = {"-p", "-f", "--mount-proc", at.exe()}});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(at.Strays(), std::vector<std::string>{aside})
      << "the live writer's file was removed";
  EXPECT_EQ(Damage(at), "");
  EXPECT_TRUE(Exists(at.database())) << "the other run made no database";
  live.reset();  // the writer gives up, and its file goes with it
  EXPECT_EQ(Recovery(at), "");
  EXPECT_EQ(at.Strays(), std::vector<std::string>{});
}

// Races that strace holds or forces.
class TracedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  }
};

TEST_F(TracedTest, FirstRunsAtOnceAgreeWithoutANoReplaceMove) {
  std::vector<std::string> command = {"-f", "-qq", "-o", "/dev/null"};
  const std::vector<std::string> simulated = Simulate(kWithoutANoReplaceMove);
  command.insert(command.end(), simulated.begin(), simulated.end());
  for (int round = 0; round < 30; ++round) {
    Installation at;
    ASSERT_EQ(FirstRunsAtOnce(at, 3, command), "") << "round " << round;
  }
}

// A sweep can take a new file's mark in the moment after it appeared; its
// writer then leaves that file to the sweep and draws another name.
TEST_F(TracedTest, WriterWhoseMarkIsTakenDrawsAnotherName) {
  Installation at;
  TempDir trace_dir;
  const std::string trace = trace_dir / "trace";
  const RunResult run = RunKestrel(
      kStrace, {.args = {"-f", "-qq", "-o", trace, "-e", "trace=openat,fcntl",
                         "-e", "inject=fcntl:error=EAGAIN:when=1", at.exe()}});
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out, Report(kZeros));
  const std::string opens = ReadFile(trace);
  std::size_t exclusive = 0;
  for (std::size_t found = opens.find("O_EXCL"); found != std::string::npos;
       found = opens.find("O_EXCL", found + 1))
    ++exclusive;
  EXPECT_EQ(exclusive, 2u);
  EXPECT_EQ(Damage(at), "");
  EXPECT_EQ(Recovery(at), "");
  // Here no sweep took the file it left: it waits for the next run that
  // makes a file, which sweeps first.
  EXPECT_EQ(at.Strays().size(), 1u);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  EXPECT_EQ(at.Strays(), std::vector<std::string>{});
}

// A real exFAT filesystem on a loop device, mounted for the running user
// as desktops mount a stick; skipped where the machine cannot do that.
class ExfatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const char* tool :
         {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse",
          "/usr/sbin/losetup", "/usr/bin/umount"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    const std::string image = work / "exfat.img";
    WriteFile(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 64 << 20), 0);
    ASSERT_EQ(Run("/usr/sbin/mkfs.exfat", {image}).status, 0);
    const RunResult loop = Run("/usr/sbin/losetup", {"-f", "--show", image});
    if (loop.status != 0) GTEST_SKIP() << "no loop device: " << loop.err;
    device = loop.out.substr(0, loop.out.find('\n'));
    MakeDirectory(mount_point);
    const std::string options = "uid=" + std::to_string(::geteuid()) +
                                ",gid=" + std::to_string(::getegid()) +
                                ",umask=022";
    const RunResult mounted =
        Run("/usr/sbin/mount.exfat-fuse", {"-o", options, device, mount_point});
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount: " << mounted.err;
    is_mounted = true;
  }
  void TearDown() override {
    if (is_mounted) Run("/usr/bin/umount", {mount_point});
    if (!device.empty()) Run("/usr/sbin/losetup", {"-d", device});
  }
  static RunResult Run(const std::string& tool,
                       const std::vector<std::string>& args) {
    return RunKestrel(tool, {.args = args});
  }

  TempDir work;
  std::string mount_point = work / "stick";
  std::string device;
  bool is_mounted = false;
};

TEST_F(ExfatTest, FirstRunsAtOnceAgreeOnOneInstallation) {
  for (int round = 0; round < 10; ++round) {
    Installation at(mount_point);
    ASSERT_EQ(FirstRunsAtOnce(at, 3), "") << "round " << round;
  }
}

// A directory's descriptor of this test's, closed when it goes.
class OpenDirectory {
 public:
  explicit OpenDirectory(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Someone else holds the directory's lock for as long as they like: a first
// run waits a moment, makes nothing, and ends with no installation.
TEST_F(ExfatTest, ALockHeldByAnotherProgramDelaysAFirstRunOnlyAMoment) {
  Installation at(mount_point);
  RunResult held;
  {
    const OpenDirectory dir(at.dir.path());
    ASSERT_GE(dir.fd(), 0);
    ASSERT_EQ(::flock(dir.fd(), LOCK_EX), 0);
    // A run that waited for ever would meet the timeout (status 124).
    held = Run("/usr/bin/timeout", {"120", at.exe()});
  }
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.out, Report(kZeros));
  EXPECT_EQ(ListDir(at.dir.path()), std::vector<std::string>{"kestrel"});
  const RunResult next = RunKestrel(at.exe());
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(Damage(at), "");
}

// Lists `dir` over and over while it lives, and gathers every name it saw
// there that a file system in user space gives a file removed while open.
class HiddenFilesSeen {
 public:
  explicit HiddenFilesSeen(std::string dir)
      : dir_(std::move(dir)), watching_([this] {
          while (!stop_) {
            std::error_code ignored;
            for (const auto& entry :
                 std::filesystem::directory_iterator(dir_, ignored)) {
              const std::string name = entry.path().filename().string();
              if (name.starts_with(".fuse_hidden")) seen_.insert(name);
            }
          }
        }) {}
  HiddenFilesSeen(const HiddenFilesSeen&) = delete;
  HiddenFilesSeen& operator=(const HiddenFilesSeen&) = delete;
  ~HiddenFilesSeen() { Stop(); }
  const std::set<std::string>& Stop() {
    stop_ = true;
    if (watching_.joinable()) watching_.join();
    return seen_;
  }

 private:
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::set<std::string> seen_;
  std::thread watching_;
};

// A file system in user space keeps a file that is removed while open
// under a hidden name (".fuse_hidden…") until it is closed, and for good
// should the power go in between. What a run removes, the trial's
// database and a leftover that the sweep took, it closes first: each
// removal is held a moment here, while the directory is watched.
TEST_F(ExfatTest, WhatARunRemovesLeavesNoHiddenFileEvenForAMoment) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  Installation at(mount_point);
  // exFAT keeps no notes: every run tries its engine.
  WriteFile(at.library(), AnotherBuildOfTheEngine());
  const std::string uid = testing_support::ReadUID(at.library());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    WriteFile(at.dir / publish::NewTemporaryName(testing_support::Real()),
              "");  // a killed run's
    HiddenFilesSeen watch(at.dir.path());
    const RunResult result = RunKestrel(
        kStrace,
        {.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=unlink,unlinkat",
                  "-e", "inject=unlink,unlinkat:delay_exit=200000", at.exe()}});
    EXPECT_EQ(watch.Stop(), std::set<std::string>{});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Report(uid));
    EXPECT_EQ(at.Strays(), std::vector<std::string>{});
  }
  EXPECT_TRUE(Exists(at.database()));
}

}  // namespace
