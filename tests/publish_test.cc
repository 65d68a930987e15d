// How files are published: made aside, named only when finished, never
// over an existing entry, and how leftovers of killed runs are told apart
// from everything else.
#include "lite/Publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <set>

#include "lite/ULite.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

using publish::AsideFile;
using publish::CreateOutcome;
using namespace testing_support;
using Names = std::vector<std::string>;

TEST(LeftoverNames, OnlyOurOwnAreRecognised) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 200; ++i) {
    const std::string name = publish::NewTemporaryName(testing_support::Real());
    EXPECT_EQ(name.size(), 16u) << name;
    EXPECT_TRUE(publish::IsTemporaryName(name)) << name;
    // Any one character changed, and it is somebody else's.
    for (std::size_t at = 2; at < name.size(); ++at)
      for (const char c : kAlphabet) {
        if (c == name[at]) continue;
        std::string changed = name;
        changed[at] = c;
        EXPECT_FALSE(publish::IsTemporaryName(changed)) << changed;
      }
    EXPECT_FALSE(publish::IsTemporaryName(name + "x")) << name;
    EXPECT_FALSE(publish::IsTemporaryName(name.substr(1))) << name;
  }
  for (const char* name :
       {"kestrel.db", "db.dll", "kestrel.db-journal",
        "kestrel.db.tmp-2024-12-15.bak", "db.dll.tmp-99999999-notes",
        "db.dll.tmp-123-0", ".KABCDEFGH", ".k-abcdefg", ""})
    EXPECT_FALSE(publish::IsTemporaryName(name)) << name;
}

// Names of the shape somebody may choose: with two check characters, one
// in 1,296 of them would pass.
TEST(LeftoverNames, RandomNamesOfTheSameShapeAreNotOurs) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 random(20241215);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  constexpr int kTries = 2'000'000;
  int passed = 0;
  for (int i = 0; i < kTries; ++i) {
    std::string name = ".k";
    for (int c = 0; c < 14; ++c) name += kAlphabet[pick(random)];
    if (publish::IsTemporaryName(name)) ++passed;
  }
  // At one in 2^31, no name of 2,000,000 passes but once in a thousand
  // seeds.
  EXPECT_EQ(passed, 0) << "of " << kTries;
}

// Too many names for anybody to plant them all: among 10,000 drawn, none
// twice (of 1,296 names, 100 drawn would almost surely hold a pair).
TEST(LeftoverNames, NoNameIsDrawnTwice) {
  std::set<std::string> drawn;
  for (int i = 0; i < 10'000; ++i)
    EXPECT_TRUE(
        drawn.insert(publish::NewTemporaryName(testing_support::Real())).second)
        << "after " << i;
}

// Content that a killed run leaves aside, and content the program never
// writes, judged without any file: the sizes and bytes alone.
TEST(LeftoverContent, OnlyWhatTheProgramWritesIsOurs) {
  const publish::OwnContent own = ULite::CarriedContent();
  ASSERT_GT(own.image.size(), own.largest_database);
  ASSERT_EQ(own.stamp_size, 16u);
  const std::string image(reinterpret_cast<const char*>(own.image.data()),
                          own.image.size());
  std::string stamped = image;
  stamped.replace(own.stamp_at, 16, std::string(16, '\x5a'));
  std::string block_lost = image.substr(0, 40000);
  std::fill_n(block_lost.begin() + 8192, 4096, '\0');
  std::string one_changed = image.substr(0, 40000);
  one_changed[20000] = static_cast<char>(one_changed[20000] ^ 1);
  std::string page_one(4096, '\0');
  // The header the engine writes: page size 4096, format 1, no reserved
  // bytes, the fixed payload fractions, three pages.
  const std::string header =
      std::string("SQLite format 3\0", 16) +
      std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8) +
      std::string(4, '\0') + std::string("\0\0\0\x03", 4);
  page_one.replace(0, header.size(), header);
  std::string wal_header = page_one;
  wal_header[18] = wal_header[19] = 2;
  const std::string database = page_one + std::string(8192, 'p');
  // Pages after the first start with their kind: a table's leaf, say.
  const std::string leaf = "\x0d" + std::string(4095, 'p');
  const std::string headless = std::string(4096, '\0') + leaf + leaf;
  struct Case {
    const char* what;
    std::string content;
    bool ours;
  } cases[] = {
      {"nothing yet", "", true},
      {"zeros the size of the image", std::string(image.size(), '\0'), true},
      {"zeros the size of a new database", std::string(12288, '\0'), true},
      {"a prefix of the image", image.substr(0, 100000), true},
      {"the image cut inside a block", image.substr(0, 5000), true},
      {"the whole stamped image", stamped, true},
      {"the image with a block that never reached the disk", block_lost, true},
      {"the header page of a new database", page_one, true},
      {"a new database's three pages", database, true},
      {"a database in WAL format", wal_header, true},
      {"a database whose first page never reached the disk", headless, true},
      {"a database of which only the last page reached the disk",
       std::string(8192, '\0') + leaf, true},
      {"zeros beyond the image's size", std::string(image.size() + 1, '\0'),
       false},
      {"the image and a byte more", image + "x", false},
      {"the image with a byte changed", one_changed, false},
      {"the image's bytes at other offsets", image.substr(1, 5000), false},
      {"a text that starts like a library",
       "\x7f"
       "ELF\2\1\1 my notes",
       false},
      {"a text that starts like a database",
       std::string("SQLite format 3\0", 16) + " my notes", false},
      {"a database header on a page that is cut", page_one.substr(0, 2000),
       false},
      {"a database of four pages", database + std::string(4096, 'p'), false},
      {"a database that says it has more pages",
       page_one.substr(0, 31) + "\x09" + page_one.substr(32), false},
      {"a database with reserved bytes",
       page_one.substr(0, 20) + "\x08" + page_one.substr(21), false},
      {"a person's notes", "a person's notes", false},
      {"one byte that is not zero", std::string(4095, '\0') + "\1", false},
      {"zeros, then a person's notes", std::string(4096, '\0') + "notes",
       false},
      {"zeros, then a block that is no page of a database",
       std::string(4096, '\0') + std::string(4096, 'p'), false},
      {"a database of four pages, the first never on disk", headless + leaf,
       false},
      {"a database without its header, cut inside a page",
       headless.substr(0, 9000), false},
  };
  for (const Case& c : cases) {
    const auto read = [&c](std::uint64_t offset, std::span<std::uint8_t> out) {
      if (offset + out.size() > c.content.size()) return false;
      std::copy_n(c.content.begin() + static_cast<std::ptrdiff_t>(offset),
                  out.size(), out.begin());
      return true;
    };
    EXPECT_EQ(publish::IsOwnContent(own, c.content.size(), read), c.ours)
        << c.what;
  }
}

class PublishTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so dir must be declared before it.
  std::string target = dir / "target";
};

TEST_F(PublishTest, FileAppearsWholeOnlyWhenPublished) {
  std::optional<AsideFile> file =
      AsideFile::Named(target, testing_support::Real());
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
    std::optional<AsideFile> file =
        AsideFile::Named(target, testing_support::Real());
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
      std::optional<AsideFile> file =
          named ? AsideFile::Named(target, testing_support::Real())
                : AsideFile::Unnamed(target, testing_support::Real());
      if (!file) continue;  // no unnamed files on this system
      ASSERT_TRUE(file->Write(piece));
      EXPECT_EQ(file->Publish(), CreateOutcome::kAlreadyThere) << c.what;
    }
    EXPECT_EQ(publish::CreateFileOnce(target, piece, testing_support::Real()),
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
  EXPECT_EQ(publish::CreateFileOnce(target, pieces, testing_support::Real()),
            CreateOutcome::kCreated);
  EXPECT_EQ(ReadFile(target), image + "end");
  EXPECT_EQ(ListDir(dir.path()), Names{"target"});
}

// Files as a sweep finds them: the name, the kind of entry, the writer at
// work. (Links, locks and other processes are in leftover_posix_test.)
TEST_F(PublishTest, SweepRemovesOnlyAbandonedFilesOfOurOwn) {
  const std::string image = EngineImage();
  const Names ours = DistinctTemporaryNames(5);
  const Names abandoned(ours.begin(), ours.begin() + 3);
  WriteFile(dir / abandoned[0], "");
  WriteFile(dir / abandoned[1], image.substr(0, 70000));
  WriteFile(dir / abandoned[2], std::string(image.size(), '\0'));
  // A directory of ours: removed while empty, as a trial's working
  // directory is left; left as it is with anything in it.
  const std::string& our_directory = ours[3];
  MakeDirectory(dir / our_directory);
  WriteFile(dir / (our_directory + "/kept"), "");
  const std::string empty_directory = DistinctTemporaryNames(6)[5];
  MakeDirectory(dir / empty_directory);
  // A name like ours on content the program never makes.
  const std::string& foreign_content = ours[4];
  WriteFile(dir / foreign_content, "a person's notes");
  // Names a person may well have chosen, on content that would be ours.
  const Names theirs = {"kestrel.db.tmp-2024-12-15.bak",
                        "db.dll.tmp-99999999-notes", "target.tmp-1-0",
                        ".kabcdefgh"};
  for (const std::string& name : theirs) WriteFile(dir / name, "");
  // A writer that is still at work.
  std::optional<AsideFile> live =
      AsideFile::Named(target, testing_support::Real());
  ASSERT_TRUE(live);
  const std::string live_name = live->path().substr(dir.path().size() + 1);

  publish::SweepLeftovers(target, ULite::CarriedContent,
                          testing_support::Real());

  Names expected = theirs;
  expected.push_back(our_directory);
  expected.push_back(foreign_content);
  expected.push_back(live_name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir.path()), expected);

  // Once its writer is gone, its file is a leftover like any other.
  live.reset();
  WriteFile(dir / live_name, "");
  publish::SweepLeftovers(target, ULite::CarriedContent,
                          testing_support::Real());
  EXPECT_FALSE(Exists(dir / live_name));
}

}  // namespace
