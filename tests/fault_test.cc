// Fault campaign: a first run of the real program is killed, or has one
// system call fail, at every call that changes a file, one call at a time.
// After each, nothing may be half-made, and the next runs must succeed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>

#include "lite/ULite.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using testing_support::CopyExecutable;
using testing_support::Exists;
using testing_support::ListDir;
using testing_support::Query;
using testing_support::ReadFile;
using testing_support::Report;
using testing_support::RunKestrel;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;
using Rows = std::vector<std::vector<std::string>>;

constexpr char kStrace[] = "/usr/bin/strace";
const std::string kZeros = ULite::kFailureUID;

// The calls by which a run changes files.
const char* const kFileCalls[] = {
    "write",    "pwrite64", "fsync",    "fdatasync", "link",
    "linkat",   "rename",   "renameat", "renameat2", "unlink",
    "unlinkat", "openat",   "ftruncate"};

struct Tally {
  int kill_points = 0;
  int io_errors = 0;
  int concurrent_rounds = 0;
  int bad_files = 0;
  int lost = 0;
  int leftovers = 0;       // temporary files that killed runs left
  int leftovers_kept = 0;  // ... and that were still there after recovery
  std::set<std::string> leftover_kinds;
};
Tally tally;

class Summary : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf(
        "fault campaign: kill points %d survived, io errors %d handled, "
        "concurrent rounds %d agreed, bad files %d handled, %d lost\n",
        tally.kill_points, tally.io_errors, tally.concurrent_rounds,
        tally.bad_files, tally.lost);
    std::string kinds;
    for (const std::string& kind : tally.leftover_kinds) kinds += " " + kind;
    std::printf(
        "killed runs left %d temporary files (%s ), %d of them still there "
        "after the next runs\n",
        tally.leftovers, kinds.c_str(), tally.leftovers_kept);
  }
};
const auto* const summary =
    ::testing::AddGlobalTestEnvironment(new Summary);  // gtest owns it

bool IsOurs(const std::string& name) {
  return name == "kestrel" || name == "db.dll" || name == "kestrel.db";
}

// An installation directory with a copy of the program in it.
class Installation {
 public:
  Installation() { CopyExecutable(KESTREL_EXE, exe()); }
  std::string exe() const { return dir / "kestrel"; }
  std::string library() const { return dir / "db.dll"; }
  std::string database() const { return dir / "kestrel.db"; }
  std::vector<std::string> Strays() const {
    std::vector<std::string> strays;
    for (const std::string& name : ListDir(dir.path()))
      if (!IsOurs(name)) strays.push_back(name);
    return strays;
  }
  TempDir dir;
};

// Checks what a run left: each file absent or whole. Returns a description
// of the first broken rule, or empty.
std::string Damage(const Installation& at) try {
  if (Exists(at.library())) {
    const std::string written = ReadFile(at.library());
    if (!testing_support::IsStampedImage(written))
      return "db.dll is not the whole stamped image (" +
             std::to_string(written.size()) + " bytes)";
  }
  if (Exists(at.database())) {
    const Rows keys =
        Query(at.database(), "SELECT rowid FROM meta ORDER BY oid");
    const Rows expected{{"me"},    {"generator"}, {"version"},
                        {"build"}, {"uuid"},      {"db.uuid"}};
    if (keys != expected)
      return "kestrel.db holds " + std::to_string(keys.size()) + " meta rows";
    if (Query(at.database(), "PRAGMA integrity_check") != Rows{{"ok"}})
      return "kestrel.db fails its integrity check";
  }
  return {};
} catch (const std::exception& e) {
  return e.what();
}

// Two healthy runs after a fault: one UID, and a database that holds it.
std::string Recovery(const Installation& at) {
  const RunResult first = RunKestrel(at.exe());
  const RunResult second = RunKestrel(at.exe());
  const std::string uid = ULite::ReadUID(at.library());
  if (first.status != 0 || second.status != 0) return "a healthy run failed";
  if (uid == kZeros) return "no installation UID after healthy runs";
  if (first.out != Report(uid) || second.out != Report(uid))
    return "healthy runs disagree on the UID";
  if (std::string damage = Damage(at); !damage.empty()) return damage;
  if (Query(at.database(), "SELECT value FROM meta WHERE rowid='uuid'") !=
      Rows{{uid}})
    return "the database does not hold the UID";
  return {};
}

// A first run with `action` injected at the `nth` call of `call`; `hit`
// tells whether the run got that far.
RunResult FaultedRun(const Installation& at, const std::string& call, int nth,
                     const std::string& action, bool* hit) {
  TempDir trace_dir;
  const std::string trace = trace_dir / "trace";
  RunResult run = RunKestrel(
      kStrace, {.args = {"-f", "-qq", "-o", trace, "-e", "trace=" + call, "-e",
                         "inject=" + call + ":" + action +
                             ":when=" + std::to_string(nth),
                         at.exe()}});
  // A killed call never returns, so only an error is marked in the trace.
  *hit = run.status == 128 + SIGKILL ||
         ReadFile(trace).find("INJECTED") != std::string::npos;
  return run;
}

bool StraceWorks() {
  static const bool works =
      ::access(kStrace, X_OK) == 0 &&
      RunKestrel(kStrace, {.args = {"-qq", "-o", "/dev/null", "/bin/true"}})
              .status == 0;
  return works;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  }
};

TEST_F(FaultTest, KilledAtAnyFileCallLeavesNothingHalfMade) {
  for (const char* call : kFileCalls) {
    for (int nth = 1;; ++nth) {
      Installation at;
      bool hit = false;
      const RunResult run = FaultedRun(at, call, nth, "signal=KILL", &hit);
      if (!hit) {
        ASSERT_EQ(run.status, 0) << call << " #" << nth;
        break;
      }
      const std::string where = std::string(call) + " #" + std::to_string(nth);
      ASSERT_EQ(run.status, 128 + SIGKILL) << where;
      const std::vector<std::string> strays = at.Strays();
      tally.leftovers += static_cast<int>(strays.size());
      for (const std::string& stray : strays)
        tally.leftover_kinds.insert(stray.substr(0, stray.find(".tmp-")) +
                                    ".tmp-*");
      std::string damage = Damage(at);
      if (damage.empty()) damage = Recovery(at);
      tally.leftovers_kept += static_cast<int>(at.Strays().size());
      if (!damage.empty()) ++tally.lost;
      ASSERT_EQ(damage, "") << "killed at " << where;
      ++tally.kill_points;
    }
  }
}

TEST_F(FaultTest, FailingFileCallsFallBackAndLeaveNothingBehind) {
  if (std::getenv("KESTREL_SANITIZED") != nullptr)
    GTEST_SKIP() << "the sanitizers' runtime writes of its own and cannot "
                    "take an injected error";
  for (const char* error : {"EIO", "ENOSPC"}) {
    for (const char* call : kFileCalls) {
      for (int nth = 1;; ++nth) {
        Installation at;
        bool hit = false;
        const RunResult run =
            FaultedRun(at, call, nth, std::string("error=") + error, &hit);
        if (!hit) break;
        const std::string where =
            std::string(error) + " at " + call + " #" + std::to_string(nth);
        if (run.err.find("error while loading shared libraries") !=
            std::string::npos)
          continue;  // the system's loader failed before the program began
        const std::string uid = ULite::ReadUID(at.library());
        if (run.status == 1) {
          // Only standard output may end the run, and it says so.
          EXPECT_EQ(std::string(call), "write") << where;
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
        if (!damage.empty()) ++tally.lost;
        ASSERT_EQ(damage, "") << where;
        ++tally.io_errors;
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
  EXPECT_EQ(run.out, Report(ULite::ReadUID(at.library())));
  EXPECT_EQ(ListDir(at.dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel"}));
}

TEST(Concurrency, FirstRunsAtOnceAgreeOnOneInstallation) {
  constexpr int kRounds = 200;
  constexpr int kRunsAtOnce = 3;
  for (int round = 0; round < kRounds; ++round) {
    Installation at;
    std::vector<std::future<RunResult>> runs;
    runs.reserve(kRunsAtOnce);
    for (int i = 0; i < kRunsAtOnce; ++i)
      runs.push_back(
          std::async(std::launch::async, [&] { return RunKestrel(at.exe()); }));
    std::set<std::string> outputs;
    for (auto& run : runs) {
      const RunResult result = run.get();
      ASSERT_EQ(result.status, 0) << "round " << round;
      outputs.insert(result.out);
    }
    const std::string uid = ULite::ReadUID(at.library());
    ASSERT_EQ(outputs, std::set<std::string>{Report(uid)}) << "round " << round;
    ASSERT_EQ(Damage(at), "") << "round " << round;
    ASSERT_EQ(Query(at.database(), "SELECT value FROM meta WHERE rowid='uuid'"),
              Rows{{uid}});
    ASSERT_EQ(at.Strays(), std::vector<std::string>{}) << "round " << round;
    ++tally.concurrent_rounds;
  }
}

// Files that stand in the way: each gives the documented behaviour, and
// nothing is written where it must not be.
TEST(BadFiles, InTheWayOfTheEngineLibrary) {
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  const std::string outside_bytes(4096, 'o');
  struct Case {
    const char* what;
    std::function<void(const Installation&)> plant;
    std::string uid;  // empty: the UID read from what is there
  } cases[] = {
      {"empty", [](auto& at) { WriteFile(at.library(), ""); }, kZeros},
      {"short",
       [](auto& at) { WriteFile(at.library(), std::string(300, 'x')); },
       kZeros},
      {"not a library",
       [](auto& at) { WriteFile(at.library(), std::string(5000, 'x')); }, ""},
      {"a directory", [](auto& at) { ::mkdir(at.library().c_str(), 0755); },
       kZeros},
      {"a dangling symlink",
       [&](auto& at) {
         ::symlink((elsewhere / "none").c_str(), at.library().c_str());
       },
       kZeros},
      {"a symlink to a file elsewhere",
       [&](auto& at) {
         WriteFile(outside, outside_bytes);
         ::symlink(outside.c_str(), at.library().c_str());
       },
       ""},
  };
  for (const Case& c : cases) {
    Installation at;
    c.plant(at);
    const RunResult run = RunKestrel(at.exe());
    const std::string uid =
        c.uid.empty() ? ULite::ReadUID(at.library()) : c.uid;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(uid)) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    // Nothing loads, so no database is made; nothing else appears.
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(Exists(at.database())) << c.what;
    ++tally.bad_files;
  }
  EXPECT_EQ(ReadFile(outside), outside_bytes);
  EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"outside"});
}

TEST(BadFiles, InTheWayOfTheDatabase) {
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside.db";
  struct Case {
    const char* what;
    std::function<void(const Installation&)> plant;
  } cases[] = {
      {"a directory", [](auto& at) { ::mkdir(at.database().c_str(), 0755); }},
      {"an empty file", [](auto& at) { WriteFile(at.database(), ""); }},
      {"a text file", [](auto& at) { WriteFile(at.database(), "notes\n"); }},
      {"a symlink to a file elsewhere",
       [&](auto& at) {
         WriteFile(outside, "");
         ::symlink(outside.c_str(), at.database().c_str());
       }},
      {"a dangling symlink",
       [&](auto& at) {
         ::symlink((elsewhere / "none.db").c_str(), at.database().c_str());
       }},
  };
  for (const Case& c : cases) {
    Installation at;
    c.plant(at);
    struct stat before {};
    ::lstat(at.database().c_str(), &before);
    const std::string bytes =
        S_ISREG(before.st_mode) ? ReadFile(at.database()) : "";
    const RunResult run = RunKestrel(at.exe());
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(ULite::ReadUID(at.library()))) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    struct stat after {};
    ::lstat(at.database().c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(at.database()), bytes) << c.what;
    }
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
    ++tally.bad_files;
  }
  EXPECT_EQ(ReadFile(outside), "");
  EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"outside.db"});
}

}  // namespace
