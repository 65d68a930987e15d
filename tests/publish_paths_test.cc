// Every branch of the publishing path, taken on purpose: the system's
// files, with one call or another answering as a full disk, another run,
// another program or a filesystem without some call would. No process to
// race, nothing to wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/publish.h"
#include "tests/support.h"

namespace {

using platform::CreateOutcome;
using platform::File;
using platform::Status;
using testing_support::Exists;
using testing_support::ListDir;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Kind = Status::Kind;
using Names = std::vector<std::string>;

// The system's files, with the calls named in `instead` answered by them
// (which may do the real call too), and the name of every call kept in the
// order it was made.
class ScriptedFiles : public platform::files::Files {
 public:
  using Answer = std::function<Status()>;
  std::map<std::string, Answer> instead;
  Names calls;

  Status CreateNew(const std::string& path, File& made) override {
    created.push_back(path);
    return Call("CreateNew", [&] { return Files::CreateNew(path, made); });
  }
  Status CreateUnnamed(const std::string& dir, File& made) override {
    return Call("CreateUnnamed",
                [&] { return Files::CreateUnnamed(dir, made); });
  }
  Status WriteAll(const File& file,
                  std::span<const platform::Bytes> pieces) override {
    return Call("WriteAll", [&] { return Files::WriteAll(file, pieces); });
  }
  Status Sync(const File& file) override {
    return Call("Sync", [&] { return Files::Sync(file); });
  }
  Status LinkUnnamed(const File& file, const std::string& target) override {
    return Call("LinkUnnamed",
                [&] { return Files::LinkUnnamed(file, target); });
  }
  Status MoveNoReplace(const std::string& from,
                       const std::string& to) override {
    return Call("MoveNoReplace",
                [&] { return Files::MoveNoReplace(from, to); });
  }
  Status MoveReplacing(const std::string& from,
                       const std::string& to) override {
    return Call("MoveReplacing",
                [&] { return Files::MoveReplacing(from, to); });
  }
  Status LockDirectory(const std::string& dir, File& lock) override {
    return Call("LockDirectory",
                [&] { return Files::LockDirectory(dir, lock); });
  }
  Status SyncDirectory(const std::string& dir) override {
    return Call("SyncDirectory", [&] { return Files::SyncDirectory(dir); });
  }
  bool EntryExists(const std::string& path) override {
    calls.push_back("EntryExists");
    return Files::EntryExists(path);
  }

  // The temporary names asked for, in order.
  Names created;

 private:
  Status Call(const std::string& name, const Answer& real) {
    calls.push_back(name);
    const auto answer = instead.find(name);
    return answer == instead.end() ? real() : answer->second();
  }
};

Status Fails(Kind kind, int code = 5) {
  return Status(kind, "scripted", "", code);
}

platform::Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool Has(const Names& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(PublishPaths, EachBranchEndsWithTheWholeFileOrNothingOfOurs) {
  constexpr std::string_view kContent = "what the run made";
  constexpr std::string_view kTheirs = "what another made first";
  // No unnamed files, and no move that keeps from replacing: the way of
  // FAT and exFAT, where publishers take turns under a lock.
  const auto exfat = [](ScriptedFiles& files) {
    files.instead["CreateUnnamed"] = [] { return Fails(Kind::kUnsupported); };
    files.instead["MoveNoReplace"] = [] { return Fails(Kind::kUnsupported); };
    files.instead["LockDirectory"] = [] { return Status(); };
  };
  struct Case {
    const char* what;
    std::function<void(ScriptedFiles&, const std::string& target)> script;
    CreateOutcome outcome;
    std::string_view left;  // what the target holds after; empty: nothing
    Names must_call;
    bool needs_unnamed = false;  // files without a name, where they exist
  } cases[] = {
      {"an unnamed file is linked",
       [](ScriptedFiles&, const std::string&) {},
       CreateOutcome::kCreated,
       kContent,
       {"LinkUnnamed", "SyncDirectory"},
       true},
      {"without unnamed files, a named one is moved",
       [](ScriptedFiles& files, const std::string&) {
         files.instead["CreateUnnamed"] = [] {
           return Fails(Kind::kUnsupported);
         };
       },
       CreateOutcome::kCreated,
       kContent,
       {"MoveNoReplace", "SyncDirectory"}},
      {"an unnamed file that cannot be linked gives way to a named one",
       [](ScriptedFiles& files, const std::string&) {
         files.instead["LinkUnnamed"] = [] {
           return Fails(Kind::kUnsupported);
         };
       },
       CreateOutcome::kCreated,
       kContent,
       {"CreateNew", "MoveNoReplace"},
       true},
      {"another run named its file first",
       [&](ScriptedFiles&, const std::string& target) {
         WriteFile(target, std::string(kTheirs));
       },
       CreateOutcome::kAlreadyThere,
       kTheirs,
       {"SyncDirectory"}},
      {"another run named its file first, the named way",
       [&](ScriptedFiles& files, const std::string& target) {
         files.instead["CreateUnnamed"] = [] {
           return Fails(Kind::kUnsupported);
         };
         WriteFile(target, std::string(kTheirs));
       },
       CreateOutcome::kAlreadyThere,
       kTheirs,
       {"SyncDirectory"}},
      {"under the directory lock, the target is still missing",
       [&](ScriptedFiles& files, const std::string&) { exfat(files); },
       CreateOutcome::kCreated,
       kContent,
       {"LockDirectory", "EntryExists", "MoveReplacing", "SyncDirectory"}},
      {"under the directory lock, the target has appeared",
       [&](ScriptedFiles& files, const std::string& target) {
         exfat(files);
         files.instead["LockDirectory"] = [&, target] {
           WriteFile(target, std::string(kTheirs));
           return Status();
         };
       },
       CreateOutcome::kAlreadyThere,
       kTheirs,
       {"EntryExists"}},
      {"the directory lock is held for longer than a run waits",
       [&](ScriptedFiles& files, const std::string&) {
         exfat(files);
         files.instead["LockDirectory"] = [] { return Fails(Kind::kBusy); };
       },
       CreateOutcome::kFailed,
       "",
       {"LockDirectory"}},
      {"the disk is full",
       [](ScriptedFiles& files, const std::string&) {
         files.instead["WriteAll"] = [] { return Fails(Kind::kFailed, 28); };
       },
       CreateOutcome::kFailed,
       "",
       {"WriteAll"}},
      {"the data cannot be made durable",
       [](ScriptedFiles& files, const std::string&) {
         files.instead["Sync"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed,
       "",
       {"Sync"}},
      {"the move fails",
       [](ScriptedFiles& files, const std::string&) {
         files.instead["CreateUnnamed"] = [] {
           return Fails(Kind::kUnsupported);
         };
         files.instead["MoveNoReplace"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed,
       "",
       {"MoveNoReplace"}},
      // The file got its name, but a run must not go on with a name that
      // may be lost.
      {"the name cannot be made durable",
       [](ScriptedFiles& files, const std::string&) {
         files.instead["SyncDirectory"] = [] { return Fails(Kind::kFailed); };
       },
       CreateOutcome::kFailed,
       kContent,
       {"SyncDirectory"}},
  };
  TempDir probe;
  File unnamed;
  const bool has_unnamed =
      platform::files::System().CreateUnnamed(probe.path(), unnamed).ok();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_unnamed && !has_unnamed) continue;
    TempDir dir;
    const std::string target = dir / "db.dll";
    ScriptedFiles files;
    c.script(files, target);
    const platform::Bytes pieces[] = {AsBytes(kContent)};
    EXPECT_EQ(platform::CreateFileOnce(target, pieces, files), c.outcome);
    if (c.left.empty()) {
      EXPECT_FALSE(Exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), c.left);
    }
    // Nothing of the run's is left aside, whatever happened.
    EXPECT_EQ(ListDir(dir.path()), c.left.empty() ? Names{} : Names{"db.dll"});
    for (const std::string& call : c.must_call)
      EXPECT_TRUE(Has(files.calls, call)) << call;
  }
}

// A run that finds the name given by another reports what that run made
// only once the name is durable, which that run may not have seen to yet.
TEST(PublishPaths, LostRaceMakesTheNameDurableBeforeItReturns) {
  TempDir dir;
  const std::string target = dir / "kestrel.db";
  ScriptedFiles files;
  files.instead["CreateUnnamed"] = [] { return Fails(Kind::kUnsupported); };
  files.instead["MoveNoReplace"] = [&] {
    WriteFile(target, "theirs");  // given the moment before
    return Fails(Kind::kExists, 17);
  };
  const platform::Bytes pieces[] = {AsBytes("ours")};
  ASSERT_EQ(platform::CreateFileOnce(target, pieces, files),
            CreateOutcome::kAlreadyThere);
  ASSERT_FALSE(files.calls.empty());
  EXPECT_EQ(files.calls.back(), "SyncDirectory");
  EXPECT_EQ(ReadFile(target), "theirs");
}

// A name taken from under a new file (a sweep took its mark, or somebody
// made a file of that name) is left to whoever has it; another is drawn.
TEST(PublishPaths, TakenTemporaryNameIsLeftAndAnotherDrawn) {
  TempDir dir;
  const std::string target = dir / "kestrel.db";
  ScriptedFiles files;
  int tries = 0;
  files.instead["CreateNew"] = [&] {
    return ++tries == 1 ? Fails(Kind::kExists, 11) : Status();
  };
  std::optional<platform::PendingFile> pending =
      platform::PendingFile::Named(target, files);
  ASSERT_TRUE(pending);
  ASSERT_EQ(files.created.size(), 2u);
  EXPECT_NE(files.created[0], files.created[1]);
  EXPECT_EQ(pending->path(), files.created[1]);

  // Any other failure ends it: no name is drawn for ever.
  ScriptedFiles failing;
  failing.instead["CreateNew"] = [] { return Fails(Kind::kNotFound, 2); };
  EXPECT_FALSE(platform::PendingFile::Named(target, failing));
  EXPECT_EQ(failing.created.size(), 1u);
}

}  // namespace
