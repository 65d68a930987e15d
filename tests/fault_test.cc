// Fault campaign: a first run of the real program is killed, or has one
// system call fail, at every call that changes a file, one call at a time.
// After each, nothing may be half-made, and the next runs must succeed.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <sstream>

#include "lite/ULite.h"
#include "platform/files.h"
#include "platform/publish.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

using testing_support::CopyExecutable;
using testing_support::Execute;
using testing_support::Exists;
using testing_support::ListDir;
using testing_support::MakeDirectory;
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

// The ways a first run can find its filesystem. `calls` are the file calls
// that a first run makes there, each a point to kill it or fail it at;
// `failing` are the calls that always fail there.
struct Filesystem {
  const char* what;
  std::set<std::string> calls;
  std::set<std::string> failing;
};
const Filesystem kFilesystems[] = {
    {"usual",
     {"openat", "writev", "pwrite64", "fdatasync", "fsync", "linkat",
      "renameat2", "unlink", "mkdir"},
     {}},
    // FAT and exFAT can neither rename without replacing nor link.
    {"without a no-replace move",
     {"openat", "writev", "pwrite64", "fdatasync", "fsync", "rename", "unlink",
      "mkdir"},
     {"renameat2", "link", "linkat"}},
};

// strace arguments that make `fs` what the traced run sees.
std::vector<std::string> Simulate(const Filesystem& fs) {
  std::vector<std::string> args;
  for (const std::string& call : fs.failing)
    args.insert(args.end(),
                {"-e", "inject=" + call + ":error=" +
                           (call == "renameat2" ? "EINVAL" : "EPERM")});
  return args;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

struct Tally {
  int kill_points = 0;
  int io_errors = 0;
  int concurrent_rounds = 0;
  int bad_files = 0;
  int lost = 0;
  int leftovers = 0;       // temporary files that killed runs left
  int leftovers_kept = 0;  // ... and that were still there after recovery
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
    std::printf(
        "killed runs left %d temporary files, %d of them still there after "
        "the next runs\n",
        tally.leftovers, tally.leftovers_kept);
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
  explicit Installation(const std::string& parent) : dir(parent) {
    CopyExecutable(KESTREL_EXE, exe());
  }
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

// The campaign's lists of calls must be what a first run really makes:
// a call missing from them would never be killed or failed.
TEST_F(FaultTest, ListedCallsAreTheFileCallsOfAFirstRun) {
  if (std::getenv("KESTREL_SANITIZED") != nullptr)
    GTEST_SKIP() << "the sanitizers' runtime makes file calls of its own";
  for (const Filesystem& fs : kFilesystems) {
    Installation at;
    TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    std::vector<std::string> args = {
        "-f", "-qq", "-o", trace, "-e", "trace=" + Joined(kAnyFileCall)};
    const std::vector<std::string> simulated = Simulate(fs);
    args.insert(args.end(), simulated.begin(), simulated.end());
    args.push_back(at.exe());
    ASSERT_EQ(RunKestrel(kStrace, {.args = args}).status, 0) << fs.what;
    std::set<std::string> made;
    std::istringstream lines(ReadFile(trace));
    for (std::string pid, call; lines >> pid >> call;) {
      made.insert(call.substr(0, call.find('(')));
      lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    std::set<std::string> listed = fs.calls;
    listed.insert(fs.failing.begin(), fs.failing.end());
    EXPECT_EQ(Joined(made), Joined(listed)) << fs.what;
    EXPECT_EQ(Recovery(at), "") << fs.what;
  }
}

TEST_F(FaultTest, KilledAtAnyFileCallLeavesNothingHalfMade) {
  for (const Filesystem& fs : kFilesystems) {
    for (const std::string& call : fs.calls) {
      for (int nth = 1;; ++nth) {
        Installation at;
        bool hit = false;
        const RunResult run =
            FaultedRun(at, fs, call, nth, "signal=KILL", &hit);
        if (!hit) {
          ASSERT_EQ(run.status, 0) << call << " #" << nth;
          break;
        }
        const std::string where =
            std::string(fs.what) + ": " + call + " #" + std::to_string(nth);
        ASSERT_EQ(run.status, 128 + SIGKILL) << where;
        tally.leftovers += static_cast<int>(at.Strays().size());
        std::string damage = Damage(at);
        if (damage.empty()) damage = Recovery(at);
        // The next runs clear whatever the killed one left aside.
        const std::vector<std::string> kept = at.Strays();
        tally.leftovers_kept += static_cast<int>(kept.size());
        if (!damage.empty()) ++tally.lost;
        ASSERT_EQ(damage, "") << "killed at " << where;
        ASSERT_EQ(kept, std::vector<std::string>{}) << "killed at " << where;
        ++tally.kill_points;
      }
    }
  }
}

TEST_F(FaultTest, FailingFileCallsFallBackAndLeaveNothingBehind) {
  if (std::getenv("KESTREL_SANITIZED") != nullptr)
    GTEST_SKIP() << "the sanitizers' runtime writes of its own and cannot "
                    "take an injected error";
  for (const char* error : {"EIO", "ENOSPC"}) {
    for (const Filesystem& fs : kFilesystems) {
      for (const std::string& call : fs.calls) {
        for (int nth = 1;; ++nth) {
          Installation at;
          bool hit = false;
          const RunResult run = FaultedRun(at, fs, call, nth,
                                           std::string("error=") + error, &hit);
          if (!hit) break;
          const std::string where = std::string(fs.what) + ": " + error +
                                    " at " + call + " #" + std::to_string(nth);
          if (run.err.find("error while loading shared libraries") !=
              std::string::npos)
            continue;  // the system's loader failed before the program began
          const std::string uid = ULite::ReadUID(at.library());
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
          if (!damage.empty()) ++tally.lost;
          ASSERT_EQ(damage, "") << where;
          ++tally.io_errors;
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
  EXPECT_EQ(run.out, Report(ULite::ReadUID(at.library())));
  EXPECT_EQ(ListDir(at.dir.path()),
            (std::vector<std::string>{"db.dll", "kestrel"}));
}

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
  const std::string uid = ULite::ReadUID(at.library());
  if (uid == kZeros) return "no installation";
  if (outputs != std::set<std::string>{Report(uid)}) return "the runs disagree";
  if (std::string damage = Damage(at); !damage.empty()) return damage;
  if (Query(at.database(), "SELECT value FROM meta WHERE rowid='uuid'") !=
      Rows{{uid}})
    return "the database does not hold the UID";
  if (!at.Strays().empty()) return "left " + at.Strays().front();
  return {};
}

TEST(Concurrency, FirstRunsAtOnceAgreeOnOneInstallation) {
  for (int round = 0; round < 200; ++round) {
    Installation at;
    ASSERT_EQ(FirstRunsAtOnce(at, 3), "") << "round " << round;
    ++tally.concurrent_rounds;
  }
}

TEST_F(FaultTest, FirstRunsAtOnceAgreeWithoutANoReplaceMove) {
  std::vector<std::string> command = {"-f", "-qq", "-o", "/dev/null"};
  const std::vector<std::string> simulated = Simulate(kFilesystems[1]);
  command.insert(command.end(), simulated.begin(), simulated.end());
  for (int round = 0; round < 30; ++round) {
    Installation at;
    ASSERT_EQ(FirstRunsAtOnce(at, 3, command), "") << "round " << round;
    ++tally.concurrent_rounds;
  }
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
    ++tally.concurrent_rounds;
  }
}

// Someone else holds the directory's lock for as long as they like: a first
// run waits a moment, makes nothing, and ends with no installation.
TEST_F(ExfatTest, ALockHeldByAnotherProgramDelaysAFirstRunOnlyAMoment) {
  Installation at(mount_point);
  platform::files::File dir(
      ::open(at.dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  ASSERT_EQ(::flock(static_cast<int>(dir.native()), LOCK_EX), 0);
  // A run that waited for ever would meet the timeout (status 124).
  const RunResult held = Run("/usr/bin/timeout", {"120", at.exe()});
  dir = {};
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.out, Report(kZeros));
  EXPECT_EQ(ListDir(at.dir.path()), std::vector<std::string>{"kestrel"});
  const RunResult next = RunKestrel(at.exe());
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, Report(ULite::ReadUID(at.library())));
  EXPECT_EQ(Damage(at), "");
  ++tally.bad_files;
}

// The installation UID that the bytes of an engine file give.
std::string StampOf(const std::string& bytes) {
  std::array<std::uint8_t, 16> stamp{};
  std::memcpy(stamp.data(), bytes.data() + bytes.size() - ULite::kStampDistance,
              stamp.size());
  return ULite::FormatUID(stamp);
}

// The carried engine, stamped as a first run stamps it.
std::string StampedEngine() {
  std::string engine = testing_support::EngineImage();
  engine.replace(
      engine.size() - ULite::kStampDistance, 16,
      "\x10\x32\x54\x76\x98\xba\xdc\xfe\x01\x23\x45\x67\x89\xab\xcd\xef");
  return engine;
}

// The engine with `damage` done to its ELF headers or tables.
std::string DamagedEngine(
    const std::function<void(std::string&, const Elf64_Ehdr&)>& damage) {
  std::string engine = StampedEngine();
  Elf64_Ehdr header;
  std::memcpy(&header, engine.data(), sizeof header);
  damage(engine, header);
  return engine;
}

Elf64_Phdr ProgramHeader(const std::string& engine, const Elf64_Ehdr& header,
                         std::size_t i) {
  Elf64_Phdr p;
  std::memcpy(&p, engine.data() + header.e_phoff + i * sizeof p, sizeof p);
  return p;
}

// A socket's name in the file system, which nothing can open.
void BindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int bound =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(bound, 0) << path;
}

void PlantAs(const std::string& path, const std::string& bytes, uid_t owner,
             mode_t mode) {
  WriteFile(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

constexpr uid_t kNobody = 65534;

// Files that stand in the way: each gives the documented behaviour, and
// nothing is written where it must not be.
TEST(BadFiles, InTheWayOfTheEngineLibrary) {
  TempDir elsewhere;
  const std::string outside = elsewhere / "outside";
  const std::string outside_bytes(4096, 'o');
  const std::string engine = StampedEngine();
  const std::string stamp = StampOf(engine);
  const std::string image = testing_support::EngineImage();
  const auto cut = [&](std::size_t size) {
    return [=](auto& at) { WriteFile(at.library(), image.substr(0, size)); };
  };
  const auto cut_stamp = [&](std::size_t size) {
    return StampOf(image.substr(0, size));
  };
  const std::string damaged_dynamic =
      DamagedEngine([](std::string& e, const Elf64_Ehdr& h) {
        for (std::size_t i = 0; i < h.e_phnum; ++i) {
          const Elf64_Phdr p = ProgramHeader(e, h, i);
          if (p.p_type != PT_DYNAMIC) continue;
          const std::uint64_t value = 0x7fffffff;  // the first entry's
          std::memcpy(e.data() + p.p_offset + 8, &value, sizeof value);
        }
      });
  const std::string zeroed_headers =
      DamagedEngine([](std::string& e, const Elf64_Ehdr& h) {
        e.replace(h.e_phoff, std::size_t{h.e_phnum} * h.e_phentsize,
                  std::size_t{h.e_phnum} * h.e_phentsize, '\0');
      });
  const std::string other_class = DamagedEngine(
      [](std::string& e, const Elf64_Ehdr&) { e[EI_CLASS] = ELFCLASS32; });
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const Installation&)> plant;
    std::string uid;  // empty: the UID read from what is there
  } cases[] = {
      // Engines that would kill the loader: nothing loads, the UID is read.
      {"the engine cut at 1000 bytes", cut(1000), cut_stamp(1000)},
      {"the engine cut at 100000 bytes", cut(100000), cut_stamp(100000)},
      {"the engine cut in half", cut(image.size() / 2),
       cut_stamp(image.size() / 2)},
      {"the engine with a damaged dynamic-section value",
       [&](auto& at) { WriteFile(at.library(), damaged_dynamic); }, stamp},
      {"the engine with zeroed program headers",
       [&](auto& at) { WriteFile(at.library(), zeroed_headers); }, stamp},
      {"the engine of the other ELF class",
       [&](auto& at) { WriteFile(at.library(), other_class); }, stamp},
      // What can block or cannot be read: at once, as no file.
      {"a FIFO", [](auto& at) { ::mkfifo(at.library().c_str(), 0644); },
       kZeros},
      {"a socket", [](auto& at) { BindSocket(at.library()); }, kZeros},
      // Files that someone else could have put there or can still change:
      // not loaded and not read.
      {"the engine, writable by the group",
       [&](auto& at) { PlantAs(at.library(), engine, 0, 0664); }, kZeros},
      {"the engine, writable by all",
       [&](auto& at) { PlantAs(at.library(), engine, 0, 0666); }, kZeros},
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
      {"the engine of another user",
       [&](auto& at) { PlantAs(at.library(), engine, kNobody, 0644); }, kZeros},
      {"a symlink to the engine of another user",
       [&](auto& at) {
         PlantAs(elsewhere / "theirs", engine, kNobody, 0644);
         ::symlink((elsewhere / "theirs").c_str(), at.library().c_str());
       },
       kZeros},
  };
  for (const Case& c : cases) {
    // Only root can give a file to another user.
    if (!root &&
        std::string_view(c.what).find("another user") != std::string_view::npos)
      continue;
    Installation at;
    c.plant(at);
    struct stat planted {};
    ::lstat(at.library().c_str(), &planted);
    const std::string bytes =
        S_ISREG(planted.st_mode) ? ReadFile(at.library()) : "";
    const RunResult run = RunKestrel(at.exe());
    const std::string uid =
        c.uid.empty() ? ULite::ReadUID(at.library()) : c.uid;
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, Report(uid)) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    // Nothing loads, so no database is made; nothing else appears.
    EXPECT_EQ(at.Strays(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(Exists(at.database())) << c.what;
    // Nothing is written over what was there.
    struct stat after {};
    ::lstat(at.library().c_str(), &after);
    EXPECT_EQ(after.st_mode, planted.st_mode) << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFile(at.library()), bytes) << c.what;
    }
    ++tally.bad_files;
  }
  EXPECT_EQ(ReadFile(outside), outside_bytes);
  const std::vector<std::string> left_elsewhere =
      root ? std::vector<std::string>{"outside", "theirs"}
           : std::vector<std::string>{"outside"};
  EXPECT_EQ(ListDir(elsewhere.path()), left_elsewhere);
}

// Someone who may create files in the program's directory (a shared one,
// mode 1777) puts a library there as "db.dll": whoever runs the program
// must not run its code. The same file of the user who runs it is loaded.
TEST(BadFiles, PlantedLibraryRunsOnlyFromATrustedOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  TempDir marks;
  const std::string mark = marks / "mark";
  ASSERT_EQ(::setenv("KESTREL_PLANTED_MARK", mark.c_str(), 1), 0);
  const std::string planted = ReadFile(KESTREL_PLANTED_LIBRARY);
  Installation at;
  ASSERT_EQ(::chmod(at.dir.path().c_str(), 01777), 0);
  PlantAs(at.library(), planted, kNobody, 0644);

  const RunResult run = RunKestrel(at.exe());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(kZeros));
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(Exists(mark)) << "the planted library ran";
  EXPECT_EQ(ReadFile(at.library()), planted);
  EXPECT_FALSE(Exists(at.database()));
  ++tally.bad_files;

  ASSERT_EQ(::chown(at.library().c_str(), 0, 0), 0);
  const RunResult own = RunKestrel(at.exe());
  ::unsetenv("KESTREL_PLANTED_MARK");
  EXPECT_EQ(own.status, 0);
  EXPECT_EQ(own.out, Report(StampOf(planted)));
  EXPECT_TRUE(Exists(mark)) << "the user's own library did not load";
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

// Without /proc, nothing says at once where the executable is: its files
// must still lie beside it, never in the current directory.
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

class BadFilesWithoutProc : public ::testing::Test {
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

TEST_F(BadFilesWithoutProc,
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
    ++tally.bad_files;
  }
  using Rows = std::vector<std::vector<std::string>>;
  const std::string db = dir / "k/kestrel.db";
  EXPECT_EQ(Query(db, "SELECT value FROM meta WHERE rowid='generator'"),
            Rows{{"kestrel"}});
  EXPECT_EQ(Query(db, "SELECT value FROM meta WHERE rowid='uuid'"),
            Rows{{uid}});
}

TEST_F(BadFilesWithoutProc, NothingIsMadeWhenNothingSaysWhereTheExecutableIs) {
  // A relative path from a directory that is gone resolves to nothing.
  const std::string gone = dir / "elsewhere";
  const Outcome run = RunIn("../k/kestrel", gone, true);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Report(ULite::kFailureUID));
  EXPECT_EQ(ListDir(dir / "k"), std::vector<std::string>{"kestrel"});
  ++tally.bad_files;
}

// What others keep beside the installation, or left there.
TEST(Neighbours, FilesWithLookAlikeNamesAreLeftAlone) {
  Installation at;
  const std::vector<std::string> theirs = {
      "kestrel.db.tmp-2024-12-15.bak", "db.dll.tmp-99999999-notes",
      "db.dll.tmp-1-0", ".kabcdefgh", "kestrel.db.bak"};
  for (const std::string& name : theirs) WriteFile(at.dir / name, name);
  for (int run = 0; run < 2; ++run) ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  for (const std::string& name : theirs)
    EXPECT_EQ(ReadFile(at.dir / name), name);
  // What a killed run of ours left goes, though nothing is made any more:
  // here, a file whose data never reached the disk.
  const std::string ours = platform::NewLeftoverName();
  WriteFile(at.dir / ours, std::string(12288, '\0'));
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  EXPECT_FALSE(Exists(at.dir / ours));
  EXPECT_EQ(Recovery(at), "");
}

bool HasLeftover(const Installation& at) { return !at.Strays().empty(); }

TEST_F(FaultTest, LiveWriterInAnotherPidNamespaceKeepsItsFile) {
  if (RunKestrel("/usr/bin/unshare",
                 {.args = {"-p", "-f", "--mount-proc", "/bin/true"}})
          .status != 0)
    GTEST_SKIP() << "no PID namespaces here";
  Installation at;
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  // Held at the commit of its new database, while its file lies aside.
  auto held = std::async(std::launch::async, [&] {
    return RunKestrel(
        kStrace,
        {.args = {"-f", "-qq", "-o", "/dev/null", "-e",
                  "inject=fdatasync:delay_enter=10000000:when=1", at.exe()}});
  });
  for (int wait = 0; wait < 1000 && !HasLeftover(at); ++wait) ::usleep(10000);
  ASSERT_TRUE(HasLeftover(at)) << "the held run made no file aside";
  // Another run that cannot see the first one's process.
  const RunResult other = RunKestrel(
      "/usr/bin/unshare", {.args = {"-p", "-f", "--mount-proc", at.exe()}});
  EXPECT_EQ(other.status, 0);
  EXPECT_TRUE(HasLeftover(at)) << "the live writer's file was removed";
  const RunResult first = held.get();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, other.out);
  EXPECT_EQ(Recovery(at), "");
  EXPECT_EQ(at.Strays(), std::vector<std::string>{});

  // The same with this test as the writer, without any timing.
  std::optional<platform::PendingFile> live =
      platform::PendingFile::Named(at.database());
  ASSERT_TRUE(live);
  EXPECT_EQ(RunKestrel("/usr/bin/unshare",
                       {.args = {"-p", "-f", "--mount-proc", at.exe()}})
                .status,
            0);
  EXPECT_TRUE(Exists(live->path()));
}

// A sweep can take a new file's mark in the moment after it appeared; its
// writer then leaves that file to the sweep and draws another name.
TEST_F(FaultTest, WriterWhoseMarkIsTakenDrawsAnotherName) {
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
  EXPECT_EQ(at.Strays(), std::vector<std::string>{});
}

// A run that finds its name given by another run while it was writing
// reports what that run made: only once the name is durable, which that
// run may not have seen to yet.
TEST_F(FaultTest, RunThatLostTheRaceSyncsTheDirectoryBeforeItPrints) {
  Installation at;
  TempDir trace_dir;
  const std::string trace = trace_dir / "trace";
  // Held just before it names its finished library.
  auto late = std::async(std::launch::async, [&] {
    return RunKestrel(
        kStrace,
        {.args = {"-qq", "-o", trace, "-e",
                  "trace=linkat,renameat2,fsync,fdatasync,writev", "-e",
                  "inject=linkat:delay_enter=3000000:when=1", at.exe()}});
  });
  const auto traced = [&] { return Exists(trace) ? ReadFile(trace) : ""; };
  for (int wait = 0;
       wait < 1000 && traced().find("fdatasync") == std::string::npos; ++wait)
    ::usleep(10000);
  const RunResult first = RunKestrel(at.exe());
  const RunResult lost = late.get();
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(lost.status, 0);
  EXPECT_EQ(lost.out, first.out);
  const std::string calls = ReadFile(trace);
  const std::size_t taken = calls.find("linkat(");
  ASSERT_NE(calls.find("EEXIST", taken), std::string::npos)
      << "the held run was not the later one:\n"
      << calls;
  const std::size_t synced = calls.find("fsync(", taken);
  const std::size_t printed = calls.find("writev(1,", taken);
  ASSERT_NE(printed, std::string::npos) << calls;
  EXPECT_LT(synced, printed) << calls;
}

TEST(Neighbours, OrphanedJournalDoesNotUndoTheNewDatabase) {
  Installation at;
  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  ASSERT_EQ(::unlink(at.database().c_str()), 0);
  // Another database's journal, left by a writer that died in the middle of
  // a transaction, and then the database itself went.
  const std::string other = at.dir / "other.db";
  Execute(
      other,
      "CREATE TABLE foreign_rows(x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
      "LIMIT 2000) INSERT INTO foreign_rows SELECT randomblob(300) FROM n;");
  const ULite::TLiteKernel::Slots& engine = testing_support::Engine();
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    engine.sqlite3_open(other.c_str(), &db);
    engine.sqlite3_exec(db,
                        "PRAGMA cache_size=1; BEGIN; UPDATE foreign_rows "
                        "SET x=1; CREATE TABLE meta(k);",
                        nullptr, nullptr, nullptr);
    ::_exit(0);  // dies with the transaction open
  }
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  ASSERT_TRUE(Exists(other + "-journal"));
  ASSERT_EQ(::rename((other + "-journal").c_str(),
                     (at.database() + "-journal").c_str()),
            0);
  ASSERT_EQ(::unlink(other.c_str()), 0);

  ASSERT_EQ(RunKestrel(at.exe()).status, 0);
  EXPECT_EQ(Query(at.database(), "SELECT name FROM sqlite_master"),
            (Rows{{"meta"}, {"sqlite_autoindex_meta_1"}}));
  EXPECT_EQ(Recovery(at), "");
}

TEST(Installation, FileModesFollowTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{077, 0600}, {027, 0640}, {022, 0644}, {0, 0644}};
  for (const auto& c : cases) {
    Installation at;
    const mode_t saved = ::umask(c.umask);
    const RunResult run = RunKestrel(at.exe());
    ::umask(saved);
    ASSERT_EQ(run.status, 0);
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
  // bytes, so "<dir>/kestrel.db" may have 504.
  constexpr std::size_t kLongest = 504;
  const std::string name = "/kestrel.db";
  TempDir top;
  std::string dir = top.path();
  while (dir.size() + name.size() < kLongest) {
    const std::size_t left = kLongest - name.size() - dir.size();
    // Each step adds "/" and a name; never leave one byte for the last.
    std::size_t length = std::min<std::size_t>(left - 1, 200);
    if (left - 1 - length == 1) --length;
    dir += "/" + std::string(length, 'd');
    MakeDirectory(dir);
  }
  ASSERT_EQ((dir + name).size(), kLongest);
  CopyExecutable(KESTREL_EXE, dir + "/kestrel");
  const RunResult run = RunKestrel(dir + "/kestrel");
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out, Report(kZeros));
  EXPECT_EQ(Query(dir + name, "SELECT count(*) FROM meta"), Rows{{"6"}});
  EXPECT_EQ(ListDir(dir),
            (std::vector<std::string>{"db.dll", "kestrel", "kestrel.db"}));
}

}  // namespace
