// Writing, loading and unloading the engine library file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "lite/Publish.h"
#include "lite/ULite.h"
#include "resources/resources.h"
#include "sender/USender.h"
#include "tests/sent_lines.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

constexpr std::size_t kStamp = ULite::kStampDistance;

// The list macro expands the check once for each entry point, so a slot added to that list is
// checked here too, and #name puts its name in the failure message.
void ExpectAllSlots(const ULite::TLiteKernel::Slots& e, bool set) {
#define KESTREL_EXPECT_SLOT(name) EXPECT_EQ(e.name != nullptr, set) << #name;
  KESTREL_ENGINE_ENTRY_POINTS(KESTREL_EXPECT_SLOT)
#undef KESTREL_EXPECT_SLOT
}

// The written file is the image with 16 other bytes at (size - 384).
void ExpectStampedImage(const std::string& written) {
  const std::string image = EngineImage();
  ASSERT_EQ(written.size(), image.size());
  const std::size_t stamp = image.size() - kStamp;
  EXPECT_TRUE(IsStampedImage(written));
  EXPECT_NE(written.substr(stamp, 16), image.substr(stamp, 16));
}

TEST(Resources, AreFoundWhateverTheLetterCase) {
  const auto image = resources::FindResource("DLL", "dll_db");
  EXPECT_GT(image.size(), ULite::kStampDistance);
  for (const auto& [type, name] :
       {std::pair{"dll", "DLL_DB"}, std::pair{"Dll", "Dll_Db"}})
    EXPECT_EQ(resources::FindResource(type, name).data(), image.data());
  EXPECT_THROW(resources::FindResource("DLL", "dll_other"),
               runtime::ProgramError);
  EXPECT_THROW(resources::FindResource("EXE", "dll_db"), runtime::ProgramError);
}

class KernelTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "db.dll";
};

TEST_F(KernelTest, FirstKernelWritesTheStampedImageAndLoadsIt) {
  const ULite::TLiteKernel kernel(testing_support::Real(), path);
  ExpectStampedImage(ReadFile(path));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"db.dll"});
  ASSERT_TRUE(kernel.Handle.loaded());
  ExpectAllSlots(kernel.Entries, true);
  EXPECT_NE(testing_support::ReadUID(path), ULite::kFailureUID);

  // Whatever the stamp holds, the engine works.
  sqlite3* db = nullptr;
  ASSERT_EQ(kernel.Entries.sqlite3_open(":memory:", &db), 0);
  EXPECT_EQ(
      kernel.Entries.sqlite3_exec(db, "SELECT 1;", nullptr, nullptr, nullptr),
      0);
  kernel.Entries.sqlite3_close(db);
}

TEST_F(KernelTest, ExistingLibraryIsNeverRewritten) {
  { const ULite::TLiteKernel first(testing_support::Real(), path); }
  const std::string uid = testing_support::ReadUID(path);
  const auto written = std::filesystem::last_write_time(path);
  const std::string bytes = ReadFile(path);
  const ULite::TLiteKernel second(testing_support::Real(), path);
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(testing_support::ReadUID(path), uid);
  EXPECT_TRUE(second.Handle.loaded());
}

TEST_F(KernelTest, RemovedLibraryComesBackWithANewStamp) {
  { const ULite::TLiteKernel first(testing_support::Real(), path); }
  const std::string uid = testing_support::ReadUID(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const ULite::TLiteKernel second(testing_support::Real(), path);
  ExpectStampedImage(ReadFile(path));
  EXPECT_NE(testing_support::ReadUID(path), uid);
}

TEST_F(KernelTest, FileThatIsNotALibraryIsKeptButNotLoaded) {
  const std::string contents[] = {"", std::string(5000, 'x')};
  for (const std::string& bytes : contents) {
    WriteFile(path, bytes);
    const ULite::TLiteKernel kernel(testing_support::Real(), path);
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_FALSE(kernel.Handle.loaded());
    ExpectAllSlots(kernel.Entries, false);
  }
}

TEST_F(KernelTest, NothingIsWrittenWhereNoFileCanBe) {
  // A directory named db.dll, and a path below a plain file.
  MakeDirectory(path);
  WriteFile(dir / "plain", "");
  for (const std::string& where : {path, dir / "plain/db.dll"}) {
    const ULite::TLiteKernel kernel(testing_support::Real(), where);
    EXPECT_FALSE(kernel.Handle.loaded());
    ExpectAllSlots(kernel.Entries, false);
    EXPECT_EQ(testing_support::ReadUID(where), ULite::kFailureUID);
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"db.dll", "plain"}));
}

TEST_F(KernelTest, ModuleStepsSendTheirLinesAndReleaseEverything) {
  std::vector<std::string> lines;
  ObserveSentLines([&](std::string_view line) { lines.emplace_back(line); });
  ULite::Start(testing_support::Real(), path);
  ULite::Start(testing_support::Real(), path);  // a repeated start does nothing
  const std::string uid = ULite::LiteUID;
  ASSERT_TRUE(ULite::LiteKernel && ULite::LiteKernel->Handle.loaded());
  EXPECT_EQ(ULite::TLite::UID(), uid);
  ULite::Stop();
  ULite::Stop();
  ObserveSentLines(nullptr);

  EXPECT_EQ(uid, testing_support::ReadUID(path));
  EXPECT_NE(uid, ULite::kFailureUID);
  EXPECT_EQ(lines, (std::vector<std::string>{"[.]Lite.Kernel.Create\r\n",
                                             "[=]UID=" + uid + "\r\n",
                                             "[.]Lite.Kernel.Free\r\n"}));
  EXPECT_EQ(ULite::LiteUID, "");
  EXPECT_FALSE(ULite::LiteKernel);
  EXPECT_FALSE(LibraryIsLoaded(path));
}

// Nothing said where the executable is, so nothing says where the engine
// file goes: nothing is loaded, and nothing is written or swept in the
// current directory in its stead.
TEST(KernelWithoutAPath, LeavesTheCurrentDirectoryAlone) {
  const TempDir cwd;
  // A leftover of a killed run, which only a run in this directory sweeps.
  const std::string leftover =
      publish::NewTemporaryName(testing_support::Real());
  WriteFile(cwd / leftover, "");
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  ULite::Start(testing_support::Real(), "");
  EXPECT_FALSE(ULite::LiteKernel->Handle.loaded());
  EXPECT_EQ(ULite::LiteUID, ULite::kFailureUID);
  ULite::Stop();
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(ListDir(cwd.path()), std::vector<std::string>{leftover});
}

}  // namespace
