// How files are published: made aside, named only when finished, never
// over an existing entry, and how leftovers of killed runs are told apart
// from everything else.
#include "platform/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "platform/platform.h"
#include "tests/support.h"

namespace {

using platform::CreateOutcome;
using platform::PendingFile;
using testing_support::Exists;
using testing_support::ListDir;
using testing_support::MakeDirectory;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Names = std::vector<std::string>;

platform::Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(LeftoverNames, OnlyOurOwnAreRecognised) {
  for (int i = 0; i < 100; ++i) {
    const std::string name = platform::NewLeftoverName();
    EXPECT_EQ(name.size(), std::string("kestrel.db").size()) << name;
    EXPECT_TRUE(platform::IsLeftoverName(name)) << name;
    // A check character changed, one character more or less, and it is
    // somebody else's.
    for (const std::size_t at : {name.size() - 1, name.size() - 2}) {
      std::string changed = name;
      changed[at] = changed[at] == 'a' ? 'b' : 'a';
      EXPECT_FALSE(platform::IsLeftoverName(changed)) << changed;
    }
    EXPECT_FALSE(platform::IsLeftoverName(name + "x")) << name;
    EXPECT_FALSE(platform::IsLeftoverName(name.substr(1))) << name;
  }
  for (const char* name :
       {"kestrel.db", "db.dll", "kestrel.db-journal",
        "kestrel.db.tmp-2024-12-15.bak", "db.dll.tmp-99999999-notes",
        "db.dll.tmp-123-0", ".KABCDEFGH", ".k-abcdefg", ""})
    EXPECT_FALSE(platform::IsLeftoverName(name)) << name;
}

class PublishTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string target = dir / "target";
};

TEST_F(PublishTest, FileAppearsWholeOnlyWhenPublished) {
  std::optional<PendingFile> file = PendingFile::Named(target);
  ASSERT_TRUE(file);
  const platform::Bytes pieces[] = {AsBytes("first "), AsBytes("second")};
  ASSERT_TRUE(file->Write(pieces));
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(file->Publish(), CreateOutcome::kCreated);
  EXPECT_EQ(ReadFile(target), "first second");
  file.reset();
  EXPECT_EQ(ListDir(dir.path()), Names{"target"});
}

TEST_F(PublishTest, FileThatIsNotPublishedGoesWithItsOwner) {
  {
    std::optional<PendingFile> file = PendingFile::Named(target);
    ASSERT_TRUE(file);
    const platform::Bytes piece[] = {AsBytes("never published")};
    ASSERT_TRUE(file->Write(piece));
    EXPECT_EQ(ListDir(dir.path()).size(), 1u);
  }
  EXPECT_EQ(ListDir(dir.path()), Names{});
}

TEST_F(PublishTest, NothingThatIsThereIsReplaced) {
  const platform::Bytes piece[] = {AsBytes("new")};
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a file", [&] { WriteFile(target, "old"); }},
      {"a directory", [&] { MakeDirectory(target); }},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    target = fresh / "target";
    c.plant();
    for (const bool named : {true, false}) {
      std::optional<PendingFile> file =
          named ? PendingFile::Named(target) : PendingFile::Unnamed(target);
      if (!file) continue;  // no unnamed files on this system
      ASSERT_TRUE(file->Write(piece));
      EXPECT_EQ(file->Publish(), CreateOutcome::kAlreadyThere) << c.what;
    }
    EXPECT_EQ(platform::CreateFileOnce(target, piece),
              CreateOutcome::kAlreadyThere)
        << c.what;
    if (!platform::FileExists(target)) continue;
    EXPECT_EQ(ReadFile(target), "old") << c.what;
    EXPECT_EQ(ListDir(fresh.path()), Names{"target"}) << c.what;
  }
}

TEST_F(PublishTest, CreateFileOnceLeavesOnlyTheFinishedFile) {
  const std::string image(100000, 'i');
  const platform::Bytes pieces[] = {AsBytes(image), AsBytes("end")};
  EXPECT_EQ(platform::CreateFileOnce(target, pieces), CreateOutcome::kCreated);
  EXPECT_EQ(ReadFile(target), image + "end");
  EXPECT_EQ(ListDir(dir.path()), Names{"target"});
}

TEST_F(PublishTest, SweepRemovesOnlyAbandonedFilesOfOurOwn) {
  // What killed runs leave: nothing yet, or part of a database or library.
  const Names abandoned = {
      platform::NewLeftoverName(), platform::NewLeftoverName(),
      platform::NewLeftoverName(), platform::NewLeftoverName()};
  WriteFile(dir / abandoned[0], "");
  WriteFile(dir / abandoned[1], std::string("SQLite format 3\0", 16) + "...");
  WriteFile(dir / abandoned[2],
            "\x7f"
            "EL");
  WriteFile(dir / abandoned[3], "MZ\x90");
  const std::string our_directory = platform::NewLeftoverName();
  MakeDirectory(dir / our_directory);
  // A name like ours on content the program never makes.
  const std::string foreign_content = platform::NewLeftoverName();
  WriteFile(dir / foreign_content, "a person's notes");
  // Names a person may well have chosen.
  const Names theirs = {"kestrel.db.tmp-2024-12-15.bak",
                        "db.dll.tmp-99999999-notes", "target.tmp-1-0",
                        ".kabcdefgh"};
  for (const std::string& name : theirs) WriteFile(dir / name, "mine");
  // A writer that is still at work.
  std::optional<PendingFile> live = PendingFile::Named(target);
  ASSERT_TRUE(live);
  const std::string live_name = live->path().substr(dir.path().size() + 1);

  platform::SweepLeftovers(target);

  Names expected = theirs;
  expected.push_back(our_directory);
  expected.push_back(foreign_content);
  expected.push_back(live_name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir.path()), expected);
  for (const std::string& name : theirs)
    EXPECT_EQ(ReadFile(dir / name), "mine") << name;

  // Once its writer is gone, its file is a leftover like any other.
  live.reset();
  WriteFile(dir / live_name, "");
  platform::SweepLeftovers(target);
  EXPECT_FALSE(Exists(dir / live_name));
}

}  // namespace
