// The program end to end: a copy of kestrel run in a directory of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "lite/ULite.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

class ProgramTest : public ::testing::Test {
 protected:
  // Installs kestrel as `name` in `where` (the test's directory by default).
  std::string Install(const std::string& where = "",
                      const std::string& name = "kestrel",
                      const char* exe = KESTREL_EXE) {
    const std::string into = where.empty() ? dir.path() : where;
    CopyExecutable(exe, into + "/" + name);
    return into + "/" + name;
  }
  std::string Meta(const std::string& db, const std::string& key) {
    const Rows rows =
        Query(db, "SELECT value FROM meta WHERE rowid='" + key + "'");
    if (rows.size() == 1) return rows[0][0];
    return std::string("<")
        .append(std::to_string(rows.size()))
        .append(" rows>");
  }
  // The database beside the program holds its six rows for `uid`.
  void ExpectDatabase(const std::string& db, const std::string& uid) {
    EXPECT_EQ(Query(db, "SELECT count(*) FROM meta"), Rows{{"6"}});
    EXPECT_EQ(Meta(db, "uuid"), uid);
    EXPECT_EQ(Query(db, "PRAGMA integrity_check"), Rows{{"ok"}});
  }
  // db.dll is the carried image with a stamp of its own.
  void ExpectWholeLibrary(const std::string& path) {
    const std::string written = ReadFile(path);
    ASSERT_EQ(written.size(), EngineImage().size());
    EXPECT_TRUE(IsStampedImage(written));
  }

  TempDir dir;
};

TEST_F(ProgramTest, FirstRunCreatesTheInstallationAndLaterRunsKeepIt) {
  const std::string exe = Install();
  const RunResult first = RunKestrel(exe);
  const std::string uid = testing_support::ReadUID(dir / "db.dll");
  EXPECT_NE(uid, kZeros);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, Report(uid));
  EXPECT_EQ(first.err, "");
  ExpectWholeLibrary(dir / "db.dll");
  ExpectDatabase(dir / "kestrel.db", uid);
  EXPECT_EQ(Meta(dir / "kestrel.db", "generator"), "kestrel");
  EXPECT_EQ(Meta(dir / "kestrel.db", "version"), KESTREL_VERSION);
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}));

  const std::string library = ReadFile(dir / "db.dll");
  const std::string database = ReadFile(dir / "kestrel.db");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "kestrel.db").c_str(), &before), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "x"}}) {
    const RunResult again = RunKestrel(exe, {.args = args});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, Report(uid));
    EXPECT_EQ(again.err, "");
  }
  EXPECT_EQ(ReadFile(dir / "db.dll"), library);
  EXPECT_EQ(ReadFile(dir / "kestrel.db"), database);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "kestrel.db").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A new engine library file makes a new installation.
  ASSERT_EQ(::unlink((dir / "db.dll").c_str()), 0);
  const RunResult renewed = RunKestrel(exe);
  const std::string new_uid = testing_support::ReadUID(dir / "db.dll");
  EXPECT_NE(new_uid, uid);
  EXPECT_EQ(renewed.out, Report(new_uid));
}

TEST_F(ProgramTest, ReportIsTheSameBytesThroughAPipe) {
  const std::string exe = Install();
  const RunResult run = RunKestrel(exe, {.args = {}, .out = Stdout::kPipe});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(dir / "db.dll")));
}

TEST_F(ProgramTest, StandardOutputThatFailsEndsTheRunWithStatus1) {
  for (const Stdout mode :
       {Stdout::kClosed, Stdout::kFull, Stdout::kBrokenPipe}) {
    TempDir own;
    const std::string exe = Install(own.path());
    const RunResult run = RunKestrel(exe, {.args = {}, .out = mode});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("I/O error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - 2), "\r\n");
    // The start steps ran; the database step did not.
    EXPECT_TRUE(Exists(own / "db.dll"));
    EXPECT_FALSE(Exists(own / "kestrel.db"));
  }
}

// A standard descriptor that is closed at start is held before any file is
// opened: no file of the program's ever becomes a standard stream, and a
// report written to a closed standard output still fails.
TEST_F(ProgramTest, ClosedStandardDescriptorsNeverBecomeFilesOfOurs) {
  constexpr char kStrace[] = "/usr/bin/strace";
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer cannot work under strace's ptrace.
  const bool traced = false;
#else
  const bool traced =
      ::access(kStrace, X_OK) == 0 &&
      RunKestrel(kStrace, {.args = {"-qq", "-o", "/dev/null", "/bin/true"}})
              .status == 0;
#endif
  // Without /dev/null (an empty /dev in a mount namespace of its own).
  const bool can_hide =
      RunKestrel("/usr/bin/unshare", {.args = {"-m", "/bin/true"}}).status == 0;
  // The shell closes them and becomes the program.
  const struct {
    const char* closing;
    bool out, err;  // whether standard output and error are still open
    bool without_dev_null = false;
  } cases[] = {
      {"<&-", true, true},
      {">&-", false, true},
      {"2>&-", true, false},
      {"<&- >&-", false, true},
      {"<&- >&- 2>&-", false, false},
      {"<&- >&-", false, true, true},
      {"<&- 2>&-", true, false, true},
  };
  for (const auto& c : cases) {
    if (c.without_dev_null && !can_hide) continue;
    const TempDir own;
    const std::string exe = Install(own.path());
    const TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    std::string script = std::string("exec \"$0\" ") + c.closing;
    std::vector<std::string> args = {"/bin/sh", "-c"};
    if (c.without_dev_null) {
      script.insert(0, "mount -t tmpfs none /dev && ");
      args.insert(args.begin(), {"/usr/bin/unshare", "-m"});
    }
    args.insert(args.end(), {script, exe});
    if (traced)
      args.insert(args.begin(),
                  {"-f", "-qq", "-o", trace, "-e", "status=successful", "-e",
                   "trace=open,openat,openat2,creat"});
    const RunResult run =
        RunKestrel(traced ? kStrace : args[0],
                   {.args = std::vector<std::string>(
                        args.begin() + (traced ? 0 : 1), args.end())});
    const std::string uid = testing_support::ReadUID(own / "db.dll");
    EXPECT_NE(uid, kZeros) << c.closing;
    ExpectWholeLibrary(own / "db.dll");
    if (c.out) {
      EXPECT_EQ(run.status, 0) << c.closing;
      EXPECT_EQ(run.out, Report(uid)) << c.closing;
      ExpectDatabase(own / "kestrel.db", uid);
    } else {
      // As before: the write fails on a descriptor that takes no writes.
      EXPECT_EQ(run.status, 1) << c.closing;
      EXPECT_EQ(run.out, "") << c.closing;
      EXPECT_FALSE(Exists(own / "kestrel.db")) << c.closing;
    }
    if (c.err && c.out) {
      EXPECT_EQ(run.err, "") << c.closing;
    }
    if (c.err && !c.out) {
      EXPECT_TRUE(std::regex_match(
          run.err, std::regex("I/O error in kestrel at 0x[0-9a-f]+: write to "
                              "standard output: Bad file descriptor.*\r\n")))
          << c.closing << ": " << run.err;
    }
    if (!traced) continue;
    // No file in the installation's directory opens as 0, 1 or 2.
    std::istringstream lines(ReadFile(trace));
    int opened = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"" + own.path() + "/") == std::string::npos) continue;
      ++opened;
      static const std::regex standard(R"(.*\) = [012]$)");
      EXPECT_FALSE(std::regex_match(line, standard))
          << c.closing << ": " << line;
    }
    EXPECT_GT(opened, 0) << c.closing;  // the trace saw the files
  }
  if (!traced)
    GTEST_SKIP() << "no strace here (or under the sanitizers): "
                    "opens unchecked";
  if (!can_hide) GTEST_SKIP() << "no mount namespace here: /dev/null stays";
}

TEST_F(ProgramTest, ReadOnlyDirectoryGivesZerosAndWritesNothing) {
  const std::string exe = Install();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const RunResult run = RunKestrel(exe, {.args = {}, .as_nobody = true});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(kZeros));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"kestrel"});
}

// A file-size limit (ulimit -f) makes the write fail as a full disk would;
// the signal that the system sends with it ends nothing.
TEST_F(ProgramTest, WriteThatFailsPartWayLeavesNothingBehind) {
  const std::string exe = Install();
  const RunResult limited =
      RunKestrel(exe, {.args = {}, .file_size_limit = 100L * 1024});
  EXPECT_EQ(limited.status, 0);
  EXPECT_EQ(limited.out, Report(kZeros));
  EXPECT_EQ(limited.err, "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"kestrel"});

  const RunResult healthy = RunKestrel(exe);
  const std::string uid = testing_support::ReadUID(dir / "db.dll");
  EXPECT_EQ(healthy.out, Report(uid));
  ExpectWholeLibrary(dir / "db.dll");

  // With the library in place, too little room for a new database.
  ASSERT_EQ(::unlink((dir / "kestrel.db").c_str()), 0);
  const RunResult no_room =
      RunKestrel(exe, {.args = {}, .file_size_limit = 4L * 1024});
  EXPECT_EQ(no_room.status, 0);
  EXPECT_EQ(no_room.out, Report(uid));
  EXPECT_EQ(no_room.err, "");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel"}));
  RunKestrel(exe);
  ExpectDatabase(dir / "kestrel.db", uid);
}

// Under a umask that takes its owner's write bit, the database comes out
// as the engine alone makes one there: 0400. Root writes whatever the
// mode says, so the run is an ordinary user's.
TEST_F(ProgramTest, UmaskWithoutTheOwnersWriteBitStillGivesADatabase) {
  const std::string exe = Install();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const RunResult run =
      RunKestrel(exe, {.args = {}, .as_nobody = true, .file_mode_mask = 0277});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}));
  // The library is not this test's to trust: its UID as the run showed it.
  const std::string uid = Meta(dir / "kestrel.db", "uuid");
  EXPECT_NE(uid, kZeros);
  EXPECT_EQ(run.out, Report(uid));
  ExpectDatabase(dir / "kestrel.db", uid);
  for (const char* name : {"db.dll", "kestrel.db"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0400u) << name;
    if (::geteuid() == 0) {
      EXPECT_EQ(info.st_uid, 65534u) << name;  // made by the user, not root
    }
  }
}

// A stack too small for a whole run ends it as a failed start does, before
// anything is made; one large enough makes the whole installation. Below
// about 20 KiB the dynamic loader itself may run out of stack before the
// program starts: then the process dies by the signal, still having made
// and printed nothing.
TEST_F(ProgramTest, TinyStackEndsAsAFailedStartUpBeforeAnythingIsMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs more stack than this";
#endif
  enum class Ends { kFailedStartOrLoaderDies, kFailedStart, kWholeRun };
  const struct {
    long kib;
    Ends ends;
  } cases[] = {{12, Ends::kFailedStartOrLoaderDies},
               {16, Ends::kFailedStartOrLoaderDies},
               {20, Ends::kFailedStart},
               {32, Ends::kFailedStart},
               {48, Ends::kFailedStart},
               {128, Ends::kWholeRun}};
  for (const auto& c : cases) {
    const TempDir own;
    const std::string exe = Install(own.path());
    const RunResult run = RunKestrel(exe, {.args = {}, .stack = c.kib * 1024});
    const std::string at = std::to_string(c.kib) + " KiB";
    if (c.ends == Ends::kWholeRun) {
      EXPECT_EQ(run.status, 0) << at;
      EXPECT_EQ(ListDir(own.path()),
                (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}))
          << at;
    } else {
      const bool loader_died = c.ends == Ends::kFailedStartOrLoaderDies &&
                               run.status == 128 + SIGSEGV && run.out.empty();
      if (!loader_died) {
        EXPECT_EQ(run.status, 217) << at;
        EXPECT_EQ(run.out, "Runtime error 217\r\n") << at;
      }
      EXPECT_EQ(ListDir(own.path()), std::vector<std::string>{"kestrel"}) << at;
    }
    EXPECT_EQ(run.err, "") << at;
  }
}

// With the address space too small for start-up to finish, the run ends
// the way a failed start step does (status 217 and its line), never in
// std::terminate or a signal. From a limit at which the process cannot
// even be loaded, up to the first that gives a whole installation.
TEST_F(ProgramTest, TinyAddressSpaceEndsAsAFailedStartUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime reserves more address space "
                  "than any limit here leaves";
#endif
  const std::regex start_failed("Runtime error 217( at 0x[0-9a-f]+)?\r\n");
  bool started = false;  // the system's loader ran in some run
  int failed_starts = 0;
  int fallbacks = 0;
  // Page by page through start-up; once runs get that far, larger steps
  // through the rest (each of those writes a whole library).
  long kib = 1024;
  for (;; kib += fallbacks < 32 ? 4 : 64) {
    ASSERT_LT(kib, 64 * 1024) << "no run made an installation";
    const TempDir own;
    const std::string exe = Install(own.path());
    const RunResult run =
        RunKestrel(exe, {.args = {}, .address_space = kib * 1024});
    const std::string at = std::to_string(kib) + " KiB: status " +
                           std::to_string(run.status) + "\n" + run.out +
                           run.err;
    const bool loader_failed =
        run.status == 127 && run.out.empty() &&
        (run.err.find("error while loading shared libraries") !=
             std::string::npos ||
         run.err.find("cannot allocate TLS") != std::string::npos);
    if (loader_failed) {
      started = true;
      continue;
    }
    // Below the loader, exec itself cannot set the process up.
    if (!started && run.status == 128 + SIGSEGV && run.err.empty()) continue;
    ASSERT_TRUE(started) << at;
    const std::vector<std::string> files = ListDir(own.path());
    if (run.status == 217) {
      EXPECT_TRUE(std::regex_match(run.out, start_failed)) << at;
      EXPECT_EQ(run.err, "") << at;
      ++failed_starts;
    } else {
      // Anything short of the start steps is the usual fallback.
      ASSERT_EQ(run.status, 0) << at;
      EXPECT_EQ(run.err, "") << at;
      ++fallbacks;
      const std::string uid = Exists(own / "db.dll")
                                  ? testing_support::ReadUID(own / "db.dll")
                                  : kZeros;
      EXPECT_EQ(run.out, Report(uid)) << at;
    }
    if (Exists(own / "db.dll")) ExpectWholeLibrary(own / "db.dll");
    for (const std::string& name : files)
      EXPECT_TRUE(name == "kestrel" || name == "db.dll" || name == "kestrel.db")
          << at << "left " << name;
    if (Exists(own / "kestrel.db")) {
      ExpectDatabase(own / "kestrel.db",
                     testing_support::ReadUID(own / "db.dll"));
      break;
    }
  }
  // Some limit must have let the process start but not its start-up.
  EXPECT_GT(failed_starts, 0) << "up to " << kib << " KiB";
}

TEST_F(ProgramTest, AnyDirectoryNameWorks) {
  const std::string names[] = {"caf\xc3\xa9 \xe6\x97\xa5", "raw \xff\xfe bytes",
                               "it's"};
  for (const std::string& name : names) {
    const std::string where = dir / name;
    ASSERT_EQ(::mkdir(where.c_str(), 0755), 0);
    const RunResult run = RunKestrel(Install(where));
    const std::string uid = testing_support::ReadUID(where + "/db.dll");
    EXPECT_NE(uid, kZeros) << name;
    EXPECT_EQ(run.out, Report(uid)) << name;
    ExpectDatabase(where + "/kestrel.db", uid);
  }
}

TEST_F(ProgramTest, ExecutableNameIsStoredAsValidUtf8) {
  const struct {
    std::string name;
    std::string stored;
  } cases[] = {
      {"kes'trel", "kes'trel"},  // the apostrophe once
      {"k\xc3\xa9strel", "k\xc3\xa9strel"},
      // Bytes that are not UTF-8 stand for no character: U+FFFD each.
      {"k\xe9strel", "k\xef\xbf\xbdstrel"},
      {"k\xff\xfe", "k\xef\xbf\xbd\xef\xbf\xbd"},
      {"k\xed\xa0\x80",
       "k\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : cases) {
    const TempDir own;
    RunKestrel(Install(own.path(), c.name));
    EXPECT_EQ(Meta(own / "kestrel.db", "generator"), c.stored);
    EXPECT_EQ(Query(own / "kestrel.db",
                    "SELECT count(*) FROM meta WHERE rowid='generator' AND "
                    "CAST(CAST(value AS BLOB) AS TEXT) = value"),
              Rows{{"1"}});
  }
}

// An installation directory moved away while a run is under way is not
// made again at its old path: a database there would lie apart from the
// engine file whose UID it records. Nor does the moved directory keep the
// database the run was building aside: it is removed where it went.
TEST_F(ProgramTest, DirectoryMovedAwayDuringARunIsNotMadeAgain) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const struct Case {
    const char* what;
    const char* call;    // the call the run is held at
    const char* inject;  // strace's delay of it
    // Whether the run in `home` has come to where it holds.
    bool (*holding)(const std::string& home);
  } cases[] = {
      {"once db.dll has its name, as the directory is synced", "fsync",
       "inject=fsync:delay_exit=3000000:when=1",
       [](const std::string& home) { return Exists(home + "/db.dll"); }},
      {"once the new database is built aside, as it is synced", "fdatasync",
       "inject=fdatasync:delay_enter=3000000:when=2",
       [](const std::string& home) {
         std::error_code error;
         for (const auto& entry :
              std::filesystem::directory_iterator(home, error))
           if (entry.path().filename().string().starts_with(".k") &&
               entry.file_size(error) >= std::uintmax_t{3} * 4096)
             return true;
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = dir / (std::string("home-") + c.call);
    const std::string moved = dir / (std::string("moved-") + c.call);
    MakeDirectory(home);
    const std::string exe = Install(home);
    const pid_t run = ::fork();
    if (run == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      // LeakSanitizer cannot work under ptrace.
      const char* asan = std::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0")
                   .c_str(),
               1);
      ::execl(kStrace, kStrace, "-qq", "-o", "/dev/null", "-e",
              (std::string("trace=") + c.call).c_str(), "-e", c.inject,
              exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(run, 0);
    for (int i = 0; i < 10000 && !c.holding(home); ++i) ::usleep(1000);
    ASSERT_TRUE(c.holding(home));
    ASSERT_EQ(::rename(home.c_str(), moved.c_str()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Exists(home));
    EXPECT_EQ(ListDir(moved), (std::vector<std::string>{"db.dll", "kestrel"}));
  }
}

TEST_F(ProgramTest, DatabaseThatCannotBeMadeChangesNothingVisible) {
  const std::string exe = Install();
  ASSERT_EQ(::mkdir((dir / "kestrel.db").c_str(), 0755), 0);
  const RunResult run = RunKestrel(exe);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(testing_support::ReadUID(dir / "db.dll")));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}));
}

TEST_F(ProgramTest, BuildWithoutTheEngineImageEndsWithStatus217) {
  const RunResult run =
      RunKestrel(Install("", "kestrel", KESTREL_WITHOUT_ENGINE_EXE));
  EXPECT_EQ(run.status, 217);
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("Runtime error 217 at 0x[0-9a-f]+\r\n")))
      << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"kestrel"});
}

}  // namespace
