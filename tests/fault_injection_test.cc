// A first run of the real program is killed, or has one system call fail,
// at every call that changes a file, one call at a time. After each,
// nothing may be half-made, and the next runs must succeed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

#include "lite/ULite.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

const Filesystem* const kFilesystems[] = {&kUsualFilesystem,
                                          &kWithoutANoReplaceMove};

// Every Linux call by which a process can change a file or a directory.
const std::set<std::string> kAnyFileCall = {
    "write",    "writev",    "pwrite64",        "pwritev",     "pwritev2",
    "fsync",    "fdatasync", "sync_file_range", "link",        "linkat",
    "symlink",  "symlinkat", "rename",          "renameat",    "renameat2",
    "unlink",   "unlinkat",  "rmdir",           "mkdir",       "mkdirat",
    "open",     "openat",    "openat2",         "creat",       "ftruncate",
    "truncate", "fallocate", "fchmod",          "fchmodat",    "chmod",
    "fchown",   "fchownat",  "chown",           "lchown",      "mknod",
    "mknodat",  "utimensat", "copy_file_range", "sendfile",    "splice",
    "setxattr", "fsetxattr", "lsetxattr",       "removexattr", "fremovexattr"};

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

// A first run on `fs` with `action` injected at the `nth` call of `call`;
// `hit` tells whether the run got that far.
RunResult FaultedRun(const Installation& at, const Filesystem& fs,
                     const std::string& call, int nth,
                     const std::string& action, bool* hit) {
  TempDir trace_dir;
  const std::string trace = trace_dir / "trace";
  std::vector<std::string> args = {"-f",  "-qq", "-o",
                                   trace, "-e",  "trace=" + call};
  const std::vector<std::string> simulated = Simulate(fs);
  args.insert(args.end(), simulated.begin(), simulated.end());
  args.insert(
      args.end(),
      {"-e", "inject=" + call + ":" + action + ":when=" + std::to_string(nth),
       at.exe()});
  RunResult run = RunKestrel(kStrace, {.args = args});
  // A killed call never returns, so only an error is marked in the trace.
  *hit = run.status == 128 + SIGKILL ||
         ReadFile(trace).find("INJECTED") != std::string::npos;
  return run;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  }
};

// The lists of calls must be what a first run really makes: a call missing
// from them would never be killed or failed.
TEST_F(FaultTest, ListedCallsAreTheFileCallsOfAFirstRun) {
  if (std::getenv("KESTREL_SANITIZED") != nullptr)
    GTEST_SKIP() << "the sanitizers' runtime makes file calls of its own";
  for (const Filesystem* fs : kFilesystems) {
    Installation at;
    TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    std::vector<std::string> args = {
        "-f", "-qq", "-o", trace, "-e", "trace=" + Joined(kAnyFileCall)};
    const std::vector<std::string> simulated = Simulate(*fs);
    args.insert(args.end(), simulated.begin(), simulated.end());
    args.push_back(at.exe());
    ASSERT_EQ(RunKestrel(kStrace, {.args = args}).status, 0) << fs->what;
    std::set<std::string> made;
    std::istringstream lines(ReadFile(trace));
    for (std::string pid, call; lines >> pid >> call;) {
      made.insert(call.substr(0, call.find('(')));
      lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    std::set<std::string> listed = fs->calls;
    listed.insert(fs->failing.begin(), fs->failing.end());
    EXPECT_EQ(Joined(made), Joined(listed)) << fs->what;
    EXPECT_EQ(Recovery(at), "") << fs->what;
  }
}

TEST_F(FaultTest, KilledAtAnyFileCallLeavesNothingHalfMade) {
  for (const Filesystem* fs : kFilesystems) {
    for (const std::string& call : fs->calls) {
      for (int nth = 1;; ++nth) {
        Installation at;
        bool hit = false;
        const RunResult run =
            FaultedRun(at, *fs, call, nth, "signal=KILL", &hit);
        if (!hit) {
          ASSERT_EQ(run.status, 0) << call << " #" << nth;
          break;
        }
        const std::string where =
            std::string(fs->what) + ": " + call + " #" + std::to_string(nth);
        ASSERT_EQ(run.status, 128 + SIGKILL) << where;
        std::string damage = Damage(at);
        if (damage.empty()) damage = Recovery(at);
        ASSERT_EQ(damage, "") << "killed at " << where;
        // The next runs clear whatever the killed one left aside.
        ASSERT_EQ(at.Strays(), std::vector<std::string>{})
            << "killed at " << where;
      }
    }
  }
}

TEST_F(FaultTest, FailingFileCallsFallBackAndLeaveNothingBehind) {
  if (std::getenv("KESTREL_SANITIZED") != nullptr)
    GTEST_SKIP() << "the sanitizers' runtime writes of its own and cannot "
                    "take an injected error";
  for (const char* error : {"EIO", "ENOSPC"}) {
    for (const Filesystem* fs : kFilesystems) {
      for (const std::string& call : fs->calls) {
        for (int nth = 1;; ++nth) {
          Installation at;
          bool hit = false;
          const RunResult run = FaultedRun(at, *fs, call, nth,
                                           std::string("error=") + error, &hit);
          if (!hit) break;
          const std::string where = std::string(fs->what) + ": " + error +
                                    " at " + call + " #" + std::to_string(nth);
          if (run.err.find("error while loading shared libraries") !=
              std::string::npos)
            continue;  // the system's loader failed before the program began
          const std::string uid = testing_support::ReadUID(at.library());
          if (run.status == 1) {
            // Only standard output may end the run, and it says so.
            EXPECT_EQ(call, "writev") << where;
            EXPECT_NE(run.err.find("I/O error"), std::string::npos) << where;
          } else {
            ASSERT_EQ(run.status, 0) << where << "\n" << run.err;
            EXPECT_EQ(run.err, "") << where;
            // The UID of the file that is there, or zeros when it was
            // unreadable this time.
            EXPECT_TRUE(run.out == Report(uid) || run.out == Report(kZeros))
                << where << "\n"
                << run.out;
          }
          EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << where;
          std::string damage = Damage(at);
          if (damage.empty()) damage = Recovery(at);
          ASSERT_EQ(damage, "") << where;
        }
      }
    }
  }
}

TEST_F(FaultTest, NoRandomBytesMeansNoMadeUpIdentity) {
  Installation at;
  const std::vector<std::string> no_random = {
      "-f",    "-qq", "-o", "/dev/null", "-e", "inject=getrandom:error=EIO",
      at.exe()};
  RunResult run = RunKestrel(kStrace, {.args = no_random});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(kZeros));
  EXPECT_EQ(ListDir(at.dir.path()), std::vector<std::string>{"kestrel"});

  // With the installation in place, a new database needs its own identifier.
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  run = RunKestrel(kStrace, {.args = no_random});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(at.library())));
  EXPECT_EQ(ListDir(at.dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel"}));
}

}  // namespace
