// A failing file primitive says which call failed, on what, and the error
// the system gave: the publishing path decides on the kind, and a person
// reading a report learns the cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lite/Publish.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

using platform::File;
using platform::Status;
using namespace testing_support;
using Kind = Status::Kind;

TEST(FilePrimitives, FailuresCarryTheSystemsError) {
  platform::System& files = testing_support::Real();
  TempDir dir;
  WriteFile(dir / "there", "x");
  WriteFile(dir / "also", "y");
  struct Case {
    const char* what;
    std::function<Status()> run;
    const char* call;
    Kind kind;
    int code;
    std::string path;
  } cases[] = {
      {"a file in a directory that is not there",
       [&] {
         File made;
         return files.CreateNew(dir / "missing/file", made);
       },
       "create", Kind::kNotFound, ENOENT, dir / "missing/file"},
      {"a file whose name is taken",
       [&] {
         File made;
         return files.CreateNew(dir / "there", made);
       },
       "create", Kind::kExists, EEXIST, dir / "there"},
      {"a move onto a name that is taken",
       [&] { return files.MoveNoReplace(dir / "also", dir / "there"); },
       "rename", Kind::kExists, EEXIST, dir / "also" + " -> " + dir / "there"},
      {"a move of a file that is not there",
       [&] { return files.MoveNoReplace(dir / "gone", dir / "new"); }, "rename",
       Kind::kNotFound, ENOENT, dir / "gone" + " -> " + dir / "new"},
      {"a write to a full disk",
       [&] {
         const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         const File full(fd);
         const std::uint8_t byte = 1;
         const platform::Bytes pieces[] = {{&byte, 1}};
         return files.WriteAll(full, pieces);
       },
       "write", Kind::kFailed, ENOSPC, ""},
      {"a sync of a directory that is not there",
       [&] { return files.SyncDirectory(dir / "missing/"); }, "open",
       Kind::kNotFound, ENOENT, dir / "missing/"},
      {"a sync of a file as a directory",
       [&] { return files.SyncDirectory(dir / "there/"); }, "open",
       Kind::kFailed, ENOTDIR, dir / "there/"},
      {"a lock on a directory that is not there",
       [&] {
         File lock;
         return files.LockDirectory(dir / "missing/", lock);
       },
       "open", Kind::kNotFound, ENOENT, dir / "missing/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status status = c.run();
    EXPECT_STREQ(status.call(), c.call);
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.path(), c.path);
    // The report names the call, the path and the system's own words.
    EXPECT_EQ(status.ToString(), std::string(c.call) +
                                     (c.path.empty() ? "" : " " + c.path) +
                                     ": " + std::strerror(c.code) + " (errno " +
                                     std::to_string(c.code) + ")");
  }
  // What succeeds says nothing.
  EXPECT_TRUE(files.SyncDirectory(dir.path() + "/").ok());
  EXPECT_EQ(files.SyncDirectory(dir.path() + "/").ToString(), "");
}

TEST(FilePrimitives, LinkOfAnUnnamedFileOntoATakenNameCarriesTheError) {
  platform::System& files = testing_support::Real();
  TempDir dir;
  WriteFile(dir / "there", "x");
  File unnamed;
  if (!files.CreateUnnamed(dir.path(), unnamed).ok())
    GTEST_SKIP() << "the filesystem here makes no unnamed files (O_TMPFILE)";
  const Status status = files.LinkUnnamed(unnamed, dir / "there");
  EXPECT_STREQ(status.call(), "link");
  EXPECT_EQ(status.kind(), Kind::kExists);
  EXPECT_EQ(status.code(), EEXIST);
  EXPECT_EQ(status.path(), "unnamed file -> " + dir / "there");
  EXPECT_EQ(ReadFile(dir / "there"), "x");
}

// Many pieces, some empty, into a pipe that takes only part of them at a
// time, the writer interrupted by a signal after each read so that its
// writes end part way: every byte arrives, in order, across the batches
// and the partial writes.
TEST(FilePrimitives, WriteAllWritesEveryPieceInOrder) {
  std::string expected;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.emplace_back(static_cast<std::size_t>(i % 7 == 0 ? 0 : i * 37),
                       static_cast<char>('a' + i % 26));
    expected += texts.back();
  }
  std::vector<platform::Bytes> pieces;
  pieces.reserve(texts.size());
  for (const std::string& text : texts) pieces.push_back(AsBytes(text));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const File reader(ends[0]);
  File writer(ends[1]);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  // A handler without SA_RESTART: a blocked write returns what it wrote.
  struct sigaction interrupt {
  }, was{};
  interrupt.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &was), 0);
  const pthread_t writing = ::pthread_self();
  std::string got;
  std::thread reading([&] {
    char piece[1000];
    for (ssize_t n; (n = ::read(ends[0], piece, sizeof piece)) > 0;) {
      got.append(piece, static_cast<std::size_t>(n));
      if (got.size() < expected.size()) ::pthread_kill(writing, SIGUSR1);
    }
  });
  EXPECT_TRUE(testing_support::Real().WriteAll(writer, pieces).ok());
  writer.Close();
  reading.join();
  ::sigaction(SIGUSR1, &was, nullptr);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// Anything but a plain "not there" counts as there: nothing is ever moved
// over a name that could not be looked at.
TEST(FilePrimitives, OnlyWhatIsPlainlyMissingIsNotThere) {
  platform::System& files = testing_support::Real();
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  const struct {
    std::string path;
    bool there;
  } cases[] = {
      {dir / "missing", false},
      {dir / "file", true},
      {dir / "dangling", true},              // the link itself
      {dir / "file/below", true},            // ENOTDIR
      {dir / std::string(5000, 'n'), true},  // ENAMETOOLONG
  };
  for (const auto& c : cases)
    EXPECT_EQ(files.EntryExists(c.path), c.there) << c.path.substr(0, 80);
}

// Somebody else holds the directory's lock: a run waits for it to be let
// go, two seconds at most; past that, the lock is busy, and the run makes
// nothing (the next run will).
TEST(FilePrimitives, DirectoryLockHeldByAnotherIsWaitedForTwoSeconds) {
  TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  File held(fd);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  File lock;
  CountedWaits counted;
  const Status status = counted.LockDirectory(dir.path() + "/", lock);
  EXPECT_EQ(status.kind(), Kind::kBusy);
  EXPECT_EQ(status.code(), EWOULDBLOCK);
  EXPECT_FALSE(lock.valid());
  EXPECT_EQ(counted.slept, std::chrono::seconds(2));

  // Let go a moment after the run began to wait: it gets the lock.
  std::thread letting_go([&held] {
    ::usleep(100'000);
    held.Close();
  });
  EXPECT_TRUE(
      testing_support::Real().LockDirectory(dir.path() + "/", lock).ok());
  letting_go.join();
  EXPECT_TRUE(lock.valid());

  // What settles stops the waiting at once.
  CountedWaits settling;
  int tries = 0;
  EXPECT_TRUE(platform::RetryWhile(settling, [&] { return ++tries < 3; }));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(settling.slept, 2 * platform::kWaitStep);
}

// What a child has said is read no further than the limit, even when far
// more is waiting at once: here a pipe's worth, written before the parent
// begins to read (the child marks the moment in a file, then waits).
TEST(ChildProcesses, AreReadNoFurtherThanTheLimitAtOnce) {
  TempDir dir;
  const std::string filled = dir / "filled";
  const platform::ChildWork fill = [](platform::System&,
                                      const platform::EngineFile&,
                                      const std::string& mark) {
    const std::string text(std::size_t{64} * 1024, 'x');
    if (!platform::WriteStandardOutput(text).ok()) return 1;
    WriteFile(mark, "");
    ::pause();
    return 0;
  };
  std::optional<platform::ChildProcess> child = platform::StartChild(
      testing_support::Real(), fill, platform::EngineFile(), filled,
      filled + ".d", std::chrono::seconds(10), std::chrono::seconds(10));
  ASSERT_TRUE(child);
  while (!Exists(filled)) ::usleep(1000);
  constexpr std::size_t kLimit = 13;
  std::string said;
  EXPECT_FALSE(child->Wait(kLimit, said));
  // One read past the limit at most: a piece of 256 bytes.
  EXPECT_GT(said.size(), kLimit);
  EXPECT_LE(said.size(), 256u);
  EXPECT_TRUE(child->EndAll());
}

// This process's working directory is `path` for as long as it lives.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path)
      : was_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (was_.valid() && ::chdir(path.c_str()) != 0) was_.Close();
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() {
    if (was_.valid() && ::fchdir(static_cast<int>(was_.get())) != 0)
      std::abort();  // the tests after it would run elsewhere
  }
  bool entered() const { return was_.valid(); }

 private:
  File was_;
};

// Each way of making an entry by a relative name, for a child to try; the
// bit of each that did not fail as in a removed directory (ENOENT).
int MakeByRelativeNames(platform::System&, const platform::EngineFile&,
                        const std::string&) {
  const std::function<bool()> ways[] = {
      [] { return ::open("made", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0; },
      [] { return ::mkdir("made.d", 0700) == 0; },
      [] { return ::symlink("anywhere", "made.link") == 0; },
      [] { return ::mkfifo("made.fifo", 0600) == 0; },
  };
  int made = 0;
  for (std::size_t i = 0; i < std::size(ways); ++i)
    if (ways[i]() || errno != ENOENT) made |= 1 << i;
  return made;
}

// A child works in a directory made for it and removed before it runs:
// whatever it makes by a relative name fails, even as root, and lands
// nowhere, neither in the caller's current directory nor beside its
// database; and the directory's name is gone once StartChild returns.
TEST(ChildProcesses, MakeNothingByARelativeName) {
  TempDir installation;
  TempDir caller;
  const InDirectory in(caller.path());
  ASSERT_TRUE(in.entered());
  const std::string database = installation / "trial.db";
  WriteFile(database, "");
  const std::string workdir = installation / ".kworkdir";
  std::optional<platform::ChildProcess> child = platform::StartChild(
      testing_support::Real(), MakeByRelativeNames, platform::EngineFile(),
      database, workdir, std::chrono::seconds(10), std::chrono::seconds(10));
  ASSERT_TRUE(child);
  EXPECT_FALSE(Exists(workdir));
  std::string said;
  // 0: each way failed; otherwise the bits of those that did not.
  EXPECT_EQ(child->Wait(100, said), 0ul);
  EXPECT_TRUE(child->EndAll());
  EXPECT_EQ(said, "");
  EXPECT_EQ(ListDir(caller.path()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(installation.path()), std::vector<std::string>{"trial.db"});
}

// Core files of any size for this process and what it forks, as `ulimit -c
// unlimited` gives, for as long as it lives.
class UnlimitedCores {
 public:
  UnlimitedCores() {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    set_ = ::getrlimit(RLIMIT_CORE, &was_) == 0 &&
           ::setrlimit(RLIMIT_CORE, &unlimited) == 0;
  }
  UnlimitedCores(const UnlimitedCores&) = delete;
  UnlimitedCores& operator=(const UnlimitedCores&) = delete;
  ~UnlimitedCores() {
    if (set_) ::setrlimit(RLIMIT_CORE, &was_);
  }
  bool set() const { return set_; }

 private:
  rlimit was_{};
  bool set_ = false;
};

// Goes to the directory `dir`, as an engine may, and crashes there.
int CrashIn(platform::System&, const platform::EngineFile&,
            const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) return 1;
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
  return 2;
}

// A child that crashes writes no core file, though the limit allows any:
// not in its own directory, not in the caller's current one, and not where
// it went itself (which stands for an absolute core_pattern too).
TEST(ChildProcesses, WriteNoCoreFileWhenTheyCrash) {
  const UnlimitedCores unlimited;
  ASSERT_TRUE(unlimited.set());
  TempDir installation;
  TempDir caller;
  const InDirectory in(caller.path());
  ASSERT_TRUE(in.entered());
  // Whether a crash here leaves a core file where the process was: only
  // then can one that is missing tell anything.
  {
    TempDir plain;
    const pid_t pid = ::fork();
    if (pid == 0)
      ::_exit(CrashIn(testing_support::Real(), platform::EngineFile(),
                      plain.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (ListDir(plain.path()).empty()) {
      std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
      pattern.erase(std::min(pattern.size(), pattern.find('\n')));
      GTEST_SKIP() << "a crash here writes no core file where it happens "
                      "(core_pattern \""
                   << pattern << "\"): a missing one tells nothing";
    }
  }
  std::optional<platform::ChildProcess> child = platform::StartChild(
      testing_support::Real(), CrashIn, platform::EngineFile(), caller.path(),
      installation / ".kwork", std::chrono::seconds(10),
      std::chrono::seconds(10));
  ASSERT_TRUE(child);
  std::string said;
  EXPECT_EQ(child->Wait(100, said), 256ul + SIGSEGV);
  EXPECT_TRUE(child->EndAll());
  EXPECT_EQ(ListDir(caller.path()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(installation.path()), std::vector<std::string>{});
}

// Where its directory cannot be made as a new one of its own, no child is
// started, and nothing that was there is touched, nor anything made where a
// link there leads.
TEST(ChildProcesses, StartNotWhereTheirDirectoryCannotBeMade) {
  const struct Case {
    const char* what;
    std::function<void(const TempDir& at)> plant;
    const char* workdir;
    std::vector<std::string> left;  // what is in `at` afterwards
  } cases[] = {
      {"a directory of that name",
       [](const TempDir& at) { MakeDirectory(at / "work"); },
       "work",
       {"elsewhere", "work"}},
      {"a link to a directory yet to be made elsewhere",
       [](const TempDir& at) {
         ASSERT_EQ(
             ::symlink((at / "elsewhere/made").c_str(), (at / "work").c_str()),
             0);
       },
       "work",
       {"elsewhere", "work"}},
      {"a file of that name",
       [](const TempDir& at) { WriteFile(at / "work", "x"); },
       "work",
       {"elsewhere", "work"}},
      {"no directory to make it in",
       [](const TempDir&) {},
       "missing/work",
       {"elsewhere"}},
  };
  for (const Case& c : cases) {
    TempDir at;
    MakeDirectory(at / "elsewhere");
    c.plant(at);
    EXPECT_FALSE(platform::StartChild(
        testing_support::Real(),
        [](platform::System&, const platform::EngineFile&, const std::string&) {
          return 0;
        },
        platform::EngineFile(), at / "trial.db", at / c.workdir,
        std::chrono::seconds(10), std::chrono::seconds(10)))
        << c.what;
    EXPECT_EQ(ListDir(at.path()), c.left) << c.what;
    EXPECT_EQ(ListDir(at / "elsewhere"), std::vector<std::string>{}) << c.what;
  }
}

// A file made aside is removed through the directory it was made in, and
// only while its name still leads to it: whatever another user did to the
// path meanwhile, nothing of theirs, or of anyone's, goes with it; and a
// directory moved away keeps nothing of the run's.
TEST(AsideFiles, GoThroughTheirDirectoryAndOnlyWhileTheNameIsTheirs) {
  using Make = std::optional<publish::AsideFile> (*)(const std::string& dir);
  const struct Kind {
    const char* what;
    Make make;
  } kinds[] = {
      {"a file to publish",
       [](const std::string& dir) {
         return publish::AsideFile::Named(dir + "kestrel.db",
                                          testing_support::Real());
       }},
      {"a private file",
       [](const std::string& dir) {
         return publish::AsideFile::Private(dir, testing_support::Real());
       }},
  };
  const struct Case {
    const char* what;
    // Done to the directory `made` (inside `root`) while the file `name`
    // lives; `victim` holds a file of the same name that must stay.
    std::function<void(const std::string& root, const std::string& name)>
        meddle;
    const char* removed_from;  // where it must be gone, inside `root`
    // What must stay, inside `root`; one ending in '/' holds `name`.
    std::vector<std::string> kept;
  } cases[] = {
      {"left alone",
       [](const std::string&, const std::string&) {},
       "made",
       {"victim/"}},
      {"its directory moved",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(
             ::rename((root + "/made").c_str(), (root + "/moved").c_str()), 0);
       },
       "moved",
       {"victim/"}},
      {"its directory moved, a link to another's in its place",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(
             ::rename((root + "/made").c_str(), (root + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink("victim", (root + "/made").c_str()), 0);
       },
       "moved",
       {"victim/"}},
      {"its name given to another file",
       [](const std::string& root, const std::string& name) {
         ASSERT_EQ(::rename((root + "/made/" + name).c_str(),
                            (root + "/made/away").c_str()),
                   0);
         WriteFile(root + "/made/" + name, "another's");
       },
       nullptr,
       {"made/", "made/away", "victim/"}},
  };
  for (const Kind& kind : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      TempDir root;
      MakeDirectory(root / "made");
      MakeDirectory(root / "victim");
      std::string name;
      {
        const mode_t was = ::umask(0477);
        std::optional<publish::AsideFile> file = kind.make(root / "made/");
        ::umask(was);
        ASSERT_TRUE(file);
        name = file->path().substr(file->path().rfind('/') + 1);
        EXPECT_EQ(file->path(), root / "made/" + name);
        WriteFile(root / "victim/" + name, "the victim's");
        // Its maker reads and writes it while it is built, whatever the
        // umask; nobody else.
        struct stat info {};
        ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // A name that is taken is never made over.
        platform::File other;
        EXPECT_EQ(
            testing_support::Real().CreatePrivate(file->path(), other).kind(),
            platform::Status::Kind::kExists);
        c.meddle(root.path(), name);
      }
      if (c.removed_from != nullptr) {
        EXPECT_FALSE(Exists(root / c.removed_from + "/" + name));
      }
      for (const std::string& kept : c.kept)
        EXPECT_TRUE(Exists(root / (kept.ends_with('/') ? kept + name : kept)))
            << kept;
    }
  }
}

}  // namespace
