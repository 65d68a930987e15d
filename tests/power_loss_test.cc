// Power loss: a first run on a filesystem of its own (a loop device) is
// stopped at each call that can change a file, and what the device holds
// at that moment, all that a power cut would leave, is copied and mounted
// again; where a file of the run's own lies aside, also as if its first
// block had never reached the disk. In every such state "db.dll" is whole
// or absent (or, beside an engine of another build, untouched),
// "kestrel.db" is absent or complete, a UID once printed is the UID of
// every later run, the next run leaves nothing behind, and nothing of a
// user's beside them is ever touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include "lite/Publish.h"
#include "tests/campaign.h"
#include "tests/process_posix.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr char kStrace[] = "/usr/bin/strace";
constexpr std::uintmax_t kVolumeSize = 32 << 20;

// Every Linux call by which a process can change a file or a directory.
constexpr char kAnyFileCall[] =
    "write,writev,pwrite64,pwritev,pwritev2,fsync,fdatasync,sync_file_range,"
    "link,linkat,symlink,symlinkat,rename,renameat,renameat2,unlink,unlinkat,"
    "rmdir,mkdir,mkdirat,open,openat,openat2,creat,ftruncate,truncate,"
    "fallocate,fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown,mknod,"
    "mknodat,utimensat,copy_file_range,sendfile,splice,setxattr,fsetxattr,"
    "lsetxattr,removexattr,fremovexattr";

std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (std::string path = std::string(dir) + "/" + name;
        ::access(path.c_str(), X_OK) == 0)
      return path;
  return {};
}

bool Succeeds(const std::string& tool, const std::vector<std::string>& args,
              std::string* out = nullptr) {
  if (tool.empty()) return false;
  const RunResult run = RunKestrel(tool, {.args = args});
  if (out != nullptr) *out = run.out;
  return run.status == 0;
}

// A kind of filesystem, made and mounted by the system's own tools.
struct Kind {
  const char* what;
  const char* mkfs;
  std::vector<std::string> mkfs_args;
  bool fuse;  // mounted by a FUSE daemon, on a loop device of its own
  std::vector<std::string> own;  // entries the filesystem itself has
};

// Names the filesystem where a test's parameter is shown.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.what; }

// What lies beside the program before its first run.
struct Scenario {
  const char* what;
  std::string library;  // a db.dll planted there; empty: none
  // A user's files, which must come through every state as they were: one
  // of them named as the program names its files aside.
  std::vector<std::pair<std::string, std::string>> users;
};

std::vector<Scenario> Scenarios() {
  const std::vector<std::pair<std::string, std::string>> users = {
      {"keep.txt", "a user's notes\n"},
      {publish::NewTemporaryName(testing_support::Real()),
       "named like a file of kestrel's\n"}};
  return {{"a first run", "", users},
          {"a first run beside an engine of another build",
           AnotherBuildOfTheEngine(), users}};
}

// A volume image mounted at a directory until the owner goes.
class Mount {
 public:
  Mount(const Kind& kind, const std::string& image, const std::string& at)
      : at_(at) {
    if (!kind.fuse) {
      mounted_ = Succeeds(Tool("mount"), {"-o", "loop", image, at});
      return;
    }
    std::string device;
    if (!Succeeds(Tool("losetup"), {"-f", "--show", image}, &device)) return;
    device_ = device.substr(0, device.find('\n'));
    // As a user mounts it for a program: nobody else may write its files.
    mounted_ =
        Succeeds(Tool("mount.exfat-fuse"), {"-o", "umask=022", device_, at});
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (mounted_) Succeeds(Tool("umount"), {at_});
    if (!device_.empty()) Succeeds(Tool("losetup"), {"-d", device_});
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  std::string device_;
  bool mounted_ = false;
};

// Why volumes of `kind` cannot be tried here; empty when they can.
std::string Unavailable(const Kind& kind) {
  if (::geteuid() != 0) return "mounting a loop device needs root";
  if (::access(kStrace, X_OK) != 0) return "no strace";
  if (Tool(kind.mkfs).empty()) return std::string("no ") + kind.mkfs;
  if (Tool("losetup").empty() || Tool("mount").empty()) return "no losetup";
  if (kind.fuse && (Tool("mount.exfat-fuse").empty() ||
                    ::access("/dev/fuse", R_OK | W_OK) != 0))
    return "no FUSE exFAT (exfat-fuse and /dev/fuse)";
  return {};
}

std::string MakeVolume(const Kind& kind, const Scenario& scenario,
                       const std::string& image) {
  {
    std::FILE* file = std::fopen(image.c_str(), "w");
    if (file == nullptr) return "cannot make " + image;
    std::fclose(file);
  }
  fs::resize_file(image, kVolumeSize);
  std::vector<std::string> args = kind.mkfs_args;
  args.push_back(image);
  if (!Succeeds(Tool(kind.mkfs), args))
    return std::string(kind.mkfs) + " failed";
  TempDir at;
  const Mount mount(kind, image, at.path());
  if (!mount.mounted())
    return "cannot mount a loop device here (no loop devices?)";
  CopyExecutable(KESTREL_EXE, at / "kestrel");
  if (!scenario.library.empty()) WriteFile(at / "db.dll", scenario.library);
  for (const auto& [name, content] : scenario.users)
    WriteFile(at / name, content);
  return {};
}

// The UID in a report that a run printed, or empty when it printed none.
std::string PrintedUid(const std::string& out) {
  const std::string mark = "  uuid=";
  const std::size_t at = out.find(mark);
  if (at == std::string::npos || out.size() < at + mark.size() + 40) return {};
  const std::string uid = out.substr(at + mark.size(), 40);
  return uid == ULite::kFailureUID ? std::string() : uid;
}

// What the state at `dir` breaks; empty when it breaks nothing. `printed`
// is the UID that the stopped run printed, if any.
std::string Broken(const Kind& kind, const Scenario& scenario,
                   const std::string& dir, const std::string& printed) try {
  const std::string library = dir + "/db.dll";
  const std::string database = dir + "/kestrel.db";
  if (!scenario.library.empty() && ReadFile(library) != scenario.library)
    return "the planted db.dll was changed";
  if (Exists(library) && !IsStampedImage(ReadFile(library)) &&
      scenario.library.empty())
    return "db.dll is not whole";
  const auto users_intact = [&]() -> std::string {
    for (const auto& [name, content] : scenario.users) {
      const std::string path = (dir + "/").append(name);
      if (!Exists(path) || ReadFile(path) != content)
        return "a user's " + name + " was touched";
    }
    return {};
  };
  if (std::string why = users_intact(); !why.empty()) return why;
  if (Exists(database) &&
      (Query(database, "SELECT count(*) FROM meta") != Rows{{"6"}} ||
       Query(database, "PRAGMA integrity_check") != Rows{{"ok"}}))
    return "kestrel.db is not complete";
  const RunResult next = RunKestrel(dir + "/kestrel");
  const RunResult again = RunKestrel(dir + "/kestrel");
  const std::string uid = PrintedUid(next.out);
  if (next.status != 0 || again.status != 0) return "a later run failed";
  if (uid.empty()) return "a later run printed no UID";
  if (again.out != next.out) return "later runs disagree on the UID";
  if (!printed.empty() && printed != uid)
    return "the UID printed before the power cut was lost";
  if (!HoldsUID(database, uid)) return "the database does not hold the UID";
  if (std::string why = users_intact(); !why.empty()) return why;
  std::vector<std::string> expected = kind.own;
  expected.insert(expected.end(), {"db.dll", "kestrel", "kestrel.db"});
  for (const auto& user : scenario.users) expected.push_back(user.first);
  std::sort(expected.begin(), expected.end());
  if (ListDir(dir) != expected) {
    std::string left;
    for (const std::string& name : ListDir(dir)) left += " " + name;
    return "the next run left:" + left;
  }
  return {};
} catch (const std::exception& e) {
  return e.what();
}

// How often a first run makes each file call on a fresh volume.
std::map<std::string, int> FileCalls(const Kind& kind,
                                     const std::string& volume) {
  TempDir work;
  const std::string image = work / "volume.img";
  fs::copy_file(volume, image);
  TempDir at;
  const Mount mount(kind, image, at.path());
  const std::string trace = work / "trace";
  std::map<std::string, int> calls;
  if (!mount.mounted() ||
      RunKestrel(kStrace, {.args = {"-f", "-qq", "-o", trace, "-e",
                                    std::string("trace=") + kAnyFileCall,
                                    at / "kestrel"}})
              .status != 0)
    return calls;
  std::istringstream lines(ReadFile(trace));
  for (std::string pid, call; lines >> pid >> call;) {
    // Signals, exits and resumed calls are no calls of their own.
    if (const std::size_t open = call.find('(');
        open != std::string::npos && open > 0 && call[0] != '<')
      ++calls[call.substr(0, open)];
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return calls;
}

class PowerLoss : public ::testing::TestWithParam<Kind> {};

// The files of the run's own that lie aside in the mounted state at `dir`
// and hold more than one block: those that a power cut can tear.
std::vector<std::string> TearableFiles(const Scenario& scenario,
                                       const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(dir)) {
    const bool users =
        std::any_of(scenario.users.begin(), scenario.users.end(),
                    [&name](const auto& user) { return user.first == name; });
    if (!users && publish::IsTemporaryName(name) &&
        fs::file_size((dir + "/").append(name)) > 4096)
      names.push_back(name);
  }
  return names;
}

// Makes `torn` the state `state` as if the first block of each file aside
// had never reached the disk; false when the state has no such file.
bool TearFirstBlocks(const Kind& kind, const Scenario& scenario,
                     const std::string& state, const std::string& torn) {
  fs::remove(torn);
  fs::copy_file(state, torn);
  TempDir at;
  const Mount mount(kind, torn, at.path());
  if (!mount.mounted()) return false;
  const std::vector<std::string> names = TearableFiles(scenario, at.path());
  for (const std::string& name : names) {
    const int fd = ::open((at / name).c_str(), O_WRONLY);
    const std::string zeros(4096, '\0');
    if (fd < 0 || ::pwrite(fd, zeros.data(), zeros.size(), 0) != 4096)
      return false;
    ::fsync(fd);
    ::close(fd);
  }
  return !names.empty();
}

TEST_P(PowerLoss, EveryStateOfAFirstRunRecovers) {
  const Kind& kind = GetParam();
  if (const std::string why = Unavailable(kind); !why.empty())
    GTEST_SKIP() << why;
  for (const Scenario& scenario : Scenarios()) {
    TempDir work;
    const std::string volume = work / "fresh.img";
    if (const std::string why = MakeVolume(kind, scenario, volume);
        !why.empty())
      GTEST_SKIP() << why;
    const std::map<std::string, int> calls = FileCalls(kind, volume);
    ASSERT_FALSE(calls.empty()) << scenario.what << ": a traced run failed";

    int states = 0;
    std::vector<std::string> broken;
    // Stopped before the nth call of each kind, and after the whole run (an
    // empty call).
    std::vector<std::pair<std::string, int>> points = {{"", 0}};
    for (const auto& [call, count] : calls)
      for (int nth = 1; nth <= count; ++nth) points.emplace_back(call, nth);
    for (const auto& [call, nth] : points) {
      const std::string where =
          call.empty() ? "after the run" : call + " #" + std::to_string(nth);
      const std::string image = work / "run.img";
      const std::string state = work / "state.img";
      const std::string torn = work / "torn.img";
      fs::remove(image);
      fs::remove(state);
      fs::copy_file(volume, image);
      std::string printed;
      {
        TempDir at;
        const Mount mount(kind, image, at.path());
        ASSERT_TRUE(mount.mounted()) << where;
        std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null"};
        if (!call.empty())
          args.insert(
              args.end(),
              {"-e", "trace=" + call, "-e",
               "inject=" + call + ":signal=KILL:when=" + std::to_string(nth)});
        args.push_back(at / "kestrel");
        const RunResult run = RunKestrel(kStrace, {.args = args});
        // A call of the trial's child kills the child alone: the run goes
        // on without the file it tried.
        if (call.empty())
          ASSERT_EQ(run.status, 0) << where;
        else
          ASSERT_TRUE(run.status == 128 + SIGKILL || run.status == 0)
              << where << ": status " << run.status;
        printed = PrintedUid(run.out);
        // The power goes: only what reached the device is kept.
        fs::copy_file(image, state);
      }
      std::vector<std::pair<std::string, std::string>> checked = {
          {where, state}};
      if (TearFirstBlocks(kind, scenario, state, torn))
        checked.emplace_back(where + ", a first block lost", torn);
      for (const auto& [what, copy] : checked) {
        TempDir at;
        const Mount mount(kind, copy, at.path());
        ASSERT_TRUE(mount.mounted()) << what << ": the copy does not mount";
        if (std::string why = Broken(kind, scenario, at.path(), printed);
            !why.empty())
          broken.push_back(why.insert(0, what + ": "));
        ++states;
      }
    }
    std::printf("power loss on %s, %s: %d states checked, %zu broken\n",
                kind.what, scenario.what, states, broken.size());
    EXPECT_EQ(broken, std::vector<std::string>{}) << scenario.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Filesystems, PowerLoss,
    ::testing::Values(
        Kind{"ext4", "mkfs.ext4", {"-q", "-F"}, false, {"lost+found"}},
        Kind{"exFAT", "mkfs.exfat", {}, true, {}}),
    [](const ::testing::TestParamInfo<Kind>& info) {
      return std::string(info.param.what);
    });

}  // namespace
