// The branches of the publishing path, taken on purpose: the system's
// files, with one call or another answering as a full disk, another run,
// another program or a filesystem without some call would. No process to
// race, nothing to wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lite/Publish.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

using platform::File;
using platform::Status;
using publish::CreateOutcome;
using namespace testing_support;
using Kind = Status::Kind;
using Names = std::vector<std::string>;

// The system's files, with the calls named in `instead` answered by them
// (which may do the real call too), and the name of every call kept in the
// order it was made.
class ScriptedFiles : public platform::System {
 public:
  using Answer = std::function<Status()>;
  std::map<std::string, Answer> instead;
  Names calls;

  Status CreateNew(const std::string& path, File& made) override {
    created.push_back(path);
    if (taken && taken(path)) {
      calls.push_back("CreateNew");
      return Status(Kind::kExists, "scripted", path, EEXIST);
    }
    return Call("CreateNew", [&] { return System::CreateNew(path, made); });
  }
  Status CreateUnnamed(const std::string& dir, File& made) override {
    return Call("CreateUnnamed",
                [&] { return System::CreateUnnamed(dir, made); });
  }
  Status WriteAll(const File& file,
                  std::span<const platform::Bytes> pieces) override {
    return Call("WriteAll", [&] { return System::WriteAll(file, pieces); });
  }
  Status Sync(const File& file) override {
    return Call("Sync", [&] { return System::Sync(file); });
  }
  Status LinkUnnamed(const File& file, const std::string& target) override {
    return Call("LinkUnnamed",
                [&] { return System::LinkUnnamed(file, target); });
  }
  Status MoveNoReplace(const std::string& from,
                       const std::string& to) override {
    return Call("MoveNoReplace",
                [&] { return System::MoveNoReplace(from, to); });
  }
  Status MoveReplacing(const std::string& from,
                       const std::string& to) override {
    return Call("MoveReplacing",
                [&] { return System::MoveReplacing(from, to); });
  }
  Status LockDirectory(const std::string& dir, File& lock) override {
    return Call("LockDirectory",
                [&] { return System::LockDirectory(dir, lock); });
  }
  Status SyncDirectory(const std::string& dir) override {
    return Call("SyncDirectory", [&] { return System::SyncDirectory(dir); });
  }
  bool EntryExists(const std::string& path) override {
    calls.push_back("EntryExists");
    return System::EntryExists(path);
  }
  std::optional<std::uint32_t> GrantOwnerReadWrite(const File&) override {
    calls.push_back("GrantOwnerReadWrite");
    return mode_made_with;
  }
  Status SetMode(const File& file, std::uint32_t mode) override {
    return Call("SetMode", [&] { return System::SetMode(file, mode); });
  }
  // A file made aside is looked at once made, and removed through that
  // entry.
  platform::DirectoryEntry LookAt(const std::string& dir,
                                  const std::string& name) override {
    calls.push_back("LookAt");
    return System::LookAt(dir, name);
  }
  platform::Guid NewGuid() override {
    calls.push_back("NewGuid");
    if (without_random_bytes)
      throw runtime::ProgramError("Random source error", "scripted", nullptr);
    return System::NewGuid();
  }

  // Whether NewGuid fails, as where the system has no random bytes.
  bool without_random_bytes = false;

  // Whether CreateNew finds the name `path` taken, by somebody else.
  std::function<bool(const std::string& path)> taken;

  // What GrantOwnerReadWrite answers, whatever the umask of the test: set, as
  // if the umask had kept the maker out.
  std::optional<std::uint32_t> mode_made_with;

  // The temporary names asked for, in order.
  Names created;

 private:
  Status Call(const std::string& name, const Answer& real) {
    calls.push_back(name);
    const auto answer = instead.find(name);
    return answer == instead.end() ? real() : answer->second();
  }
};

Status Fails(Kind kind, int code = EIO) {
  return Status(kind, "scripted", "", code);
}

// Whether this system has files without a name, in a directory like the
// tests'.
bool HasUnnamedFiles() {
  TempDir probe;
  File unnamed;
  return testing_support::Real().CreateUnnamed(probe.path(), unnamed).ok();
}

// Every call of the publishing path, in the order made, for each way it
// can go: a call missing, added or moved shows.
// Whether `wanted` were called in this order, with any others between.
bool InOrder(const std::vector<std::string>& calls,
             const std::vector<std::string>& wanted) {
  auto at = calls.begin();
  for (const std::string& call : wanted) {
    at = std::find(at, calls.end(), call);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

// The orders a file's durability rests on: what was written is synced
// before the file is given its name, and the directory is synced only
// after that.
void ExpectDurableOrder(const std::vector<std::string>& calls) {
  bool written = false;
  bool named = false;
  for (const std::string& call : calls) {
    if (call == "WriteAll") written = true;
    if (call == "Sync") written = false;
    if (call == "LinkUnnamed" || call == "MoveNoReplace" ||
        call == "MoveReplacing") {
      EXPECT_FALSE(written) << call << " before the data was synced";
      named = true;
    }
    if (call == "SyncDirectory") {
      EXPECT_TRUE(named) << "the directory synced before the name was given";
    }
  }
}

// Run once for the branches that make an unnamed file and once for those
// that make a named one; the first need a filesystem that has such files.
class PublishBranches : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !HasUnnamedFiles())
      GTEST_SKIP() << "the filesystem here makes no unnamed files (O_TMPFILE)";
  }
};
INSTANTIATE_TEST_SUITE_P(PublishPaths, PublishBranches, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Unnamed" : "Named";
                         });

TEST_P(PublishBranches, EachBranchEndsWithTheWholeFileOrNothingOfOurs) {
  constexpr std::string_view kContent = "what the run made";
  constexpr std::string_view kTheirs = "what another made first";
  using Script = std::function<void(ScriptedFiles&, const std::string&)>;
  // No unnamed files, and no move that keeps from replacing: the way of
  // FAT and exFAT, where publishers take turns under a lock.
  const Script exfat = [](ScriptedFiles& files, const std::string&) {
    files.instead["MoveNoReplace"] = [] { return Fails(Kind::kUnsupported); };
    files.instead["LockDirectory"] = [] { return Status(); };
  };
  const Script theirs_first = [&](ScriptedFiles&, const std::string& target) {
    WriteFile(target, std::string(kTheirs));
  };
  const Names named = {"CreateUnnamed",       "CreateNew", "LookAt",
                       "GrantOwnerReadWrite", "WriteAll",  "Sync"};
  const auto then = [](Names calls, const Names& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  struct Case {
    const char* what;
    bool unnamed;  // whether the system's unnamed files are used
    Script script;
    CreateOutcome outcome;
    std::string_view left;  // what the target holds after; empty: nothing
    Names calls;
  } cases[] = {
      {"an unnamed file is linked",
       true,
       {},
       CreateOutcome::kCreated,
       kContent,
       {"CreateUnnamed", "WriteAll", "Sync", "LinkUnnamed", "SyncDirectory"}},
      {"an unnamed file that cannot be linked gives way to a named one",
       true,
       [](ScriptedFiles& files, const std::string&) {
         files.instead["LinkUnnamed"] = [] {
           return Fails(Kind::kUnsupported);
         };
       },
       CreateOutcome::kCreated,
       kContent,
       {"CreateUnnamed", "WriteAll", "Sync", "LinkUnnamed", "CreateNew",
        "WriteAll", "Sync", "MoveNoReplace", "SyncDirectory"}},
      {"another run linked its file first",
       true,
       theirs_first,
       CreateOutcome::kAlreadyThere,
       kTheirs,
       {"CreateUnnamed", "WriteAll", "Sync", "LinkUnnamed", "SyncDirectory"}},
      {"a named file is moved",
       false,
       {},
       CreateOutcome::kCreated,
       kContent,
       then(named, {"MoveNoReplace", "SyncDirectory"})},
      {"another run moved its file first", false, theirs_first,
       CreateOutcome::kAlreadyThere, kTheirs,
       then(named, {"MoveNoReplace", "SyncDirectory"})},
      {"under the directory lock, the target is still missing", false, exfat,
       CreateOutcome::kCreated, kContent,
       then(named, {"MoveNoReplace", "LockDirectory", "EntryExists",
                    "MoveReplacing", "SyncDirectory"})},
      {"under the directory lock, the target has appeared", false,
       [&](ScriptedFiles& files, const std::string& target) {
         exfat(files, target);
         files.instead["LockDirectory"] = [&, target] {
           WriteFile(target, std::string(kTheirs));
           return Status();
         };
       },
       CreateOutcome::kAlreadyThere, kTheirs,
       then(named, {"MoveNoReplace", "LockDirectory", "EntryExists",
                    "SyncDirectory"})},
      {"the directory lock is held for longer than a run waits", false,
       [&](ScriptedFiles& files, const std::string& target) {
         exfat(files, target);
         files.instead["LockDirectory"] = [] { return Fails(Kind::kBusy); };
       },
       CreateOutcome::kFailed, "",
       then(named, {"MoveNoReplace", "LockDirectory"})},
      {"the move under the lock fails", false,
       [&](ScriptedFiles& files, const std::string& target) {
         exfat(files, target);
         files.instead["MoveReplacing"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed, "",
       then(named, {"MoveNoReplace", "LockDirectory", "EntryExists",
                    "MoveReplacing"})},
      // It fails so where a directory has taken the name meanwhile: that is
      // no file another run made.
      {"the move under the lock finds the name taken", false,
       [&](ScriptedFiles& files, const std::string& target) {
         exfat(files, target);
         files.instead["MoveReplacing"] = [] {
           return Fails(Kind::kExists, EEXIST);
         };
       },
       CreateOutcome::kFailed, "",
       then(named, {"MoveNoReplace", "LockDirectory", "EntryExists",
                    "MoveReplacing"})},
      {"the disk is full",
       false,
       [](ScriptedFiles& files, const std::string&) {
         files.instead["WriteAll"] = [] {
           return Fails(Kind::kFailed, ENOSPC);
         };
       },
       CreateOutcome::kFailed,
       "",
       {"CreateUnnamed", "CreateNew", "LookAt", "WriteAll"}},
      {"the data cannot be made durable", false,
       [](ScriptedFiles& files, const std::string&) {
         files.instead["Sync"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed, "", named},
      {"the move fails", false,
       [](ScriptedFiles& files, const std::string&) {
         files.instead["MoveNoReplace"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed, "", then(named, {"MoveNoReplace"})},
      {"the mode it was made with cannot be given back", false,
       [](ScriptedFiles& files, const std::string&) {
         files.mode_made_with = 0400;
         files.instead["SetMode"] = [] { return Fails(Kind::kFailed, EPERM); };
       },
       CreateOutcome::kFailed, "", then(named, {"SetMode"})},
      // The file got its name, but a run must not go on with a name that
      // may be lost.
      {"the name cannot be made durable", false,
       [](ScriptedFiles& files, const std::string&) {
         files.instead["SyncDirectory"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed, kContent,
       then(named, {"MoveNoReplace", "SyncDirectory"})},
  };
  for (const Case& c : cases) {
    if (c.unnamed != GetParam()) continue;
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string target = dir / "db.dll";
    ScriptedFiles files;
    if (!c.unnamed)
      files.instead["CreateUnnamed"] = [] { return Fails(Kind::kUnsupported); };
    if (c.script) c.script(files, target);
    const platform::Bytes pieces[] = {AsBytes(kContent)};
    EXPECT_EQ(publish::CreateFileOnce(target, pieces, files), c.outcome);
    if (c.left.empty()) {
      EXPECT_FALSE(Exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), c.left);
    }
    // Nothing of the run's is left aside, whatever happened.
    EXPECT_EQ(ListDir(dir.path()), c.left.empty() ? Names{} : Names{"db.dll"});
    // The calls that tell the branch, in their order, among any others.
    EXPECT_TRUE(InOrder(files.calls, c.calls))
        << testing::PrintToString(files.calls);
    ExpectDurableOrder(files.calls);
  }
}

// A run that finds the name given by another reports what that run made
// only once the name is durable, which that run may not have seen to yet.
TEST_P(PublishBranches, LostRaceMakesTheNameDurableBeforeItReturns) {
  const bool unnamed = GetParam();
  const char* publish = unnamed ? "LinkUnnamed" : "MoveNoReplace";
  SCOPED_TRACE(publish);
  TempDir dir;
  const std::string target = dir / "kestrel.db";
  ScriptedFiles files;
  if (!unnamed)
    files.instead["CreateUnnamed"] = [] { return Fails(Kind::kUnsupported); };
  files.instead[publish] = [&] {
    WriteFile(target, "theirs");  // given the moment before
    return Fails(Kind::kExists, EEXIST);
  };
  const platform::Bytes pieces[] = {AsBytes("ours")};
  ASSERT_EQ(publish::CreateFileOnce(target, pieces, files),
            CreateOutcome::kAlreadyThere);
  const auto published =
      std::find(files.calls.begin(), files.calls.end(), publish);
  ASSERT_NE(published, files.calls.end());
  ASSERT_NE(published + 1, files.calls.end());
  EXPECT_EQ(published[1], "SyncDirectory");
  EXPECT_EQ(ReadFile(target), "theirs");
  EXPECT_EQ(ListDir(dir.path()), Names{"kestrel.db"});
}

// A name taken from under a new file (a sweep took its mark, or somebody
// made a file of that name) is left to whoever has it; another is drawn.
TEST(PublishPaths, TakenTemporaryNameIsLeftAndAnotherDrawn) {
  TempDir dir;
  const std::string target = dir / "kestrel.db";
  ScriptedFiles files;
  // The first name drawn is somebody's, and stays taken.
  std::string taken;
  files.taken = [&](const std::string& path) {
    if (taken.empty()) {
      taken = path;
      WriteFile(taken, "somebody's");
    }
    return path == taken;
  };
  {
    std::optional<publish::AsideFile> pending =
        publish::AsideFile::Named(target, files);
    ASSERT_TRUE(pending);
    ASSERT_GE(files.created.size(), 2u);
    EXPECT_NE(pending->path(), taken);
    EXPECT_EQ(pending->path(), files.created.back());
  }
  EXPECT_EQ(ReadFile(taken), "somebody's");

  // Any other failure ends it: no name is drawn for ever.
  ScriptedFiles failing;
  failing.instead["CreateNew"] = [] { return Fails(Kind::kNotFound, ENOENT); };
  EXPECT_FALSE(publish::AsideFile::Named(target, failing));
  EXPECT_EQ(failing.created.size(), 1u);

  // With no random bytes no name is made up, and nothing is made.
  ScriptedFiles without_random;
  without_random.without_random_bytes = true;
  EXPECT_FALSE(publish::AsideFile::Named(target, without_random));
  EXPECT_EQ(without_random.calls, Names{"NewGuid"});
}

}  // namespace
