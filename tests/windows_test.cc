// What only Windows does: how it cuts a path, never inside a double-byte
// character, and how far its files and its engine reach.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lite/ULite.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/publish.h"
#include "platform/win32_path.h"
#include "tests/support.h"

namespace {

using testing_support::TempDir;

TEST(DirectoryLength, CutsAfterTheLastSeparator) {
  constexpr unsigned kShiftJis = 932;
  struct Case {
    const char* path;
    unsigned code_page;
    std::size_t expected;
  } cases[] = {
      {"C:\\kestrel.exe", 1252, 3},
      {"C:\\Tools\\kestrel.exe", 1252, 9},
      {"C:kestrel.exe", 1252, 2},
      {"kestrel.exe", 1252, 0},
      {"\\\\server\\share\\kestrel.exe", 1252, 15},
      // 0x95 0x5C is one character in Shift-JIS: its second byte is no
      // separator, though it is the byte of "\".
      {"C:\\\x95\x5C\\kestrel.exe", kShiftJis, 6},
      {"C:\\a\x95\x5Ckestrel.exe", kShiftJis, 3},
      {"C:\\a\x95\x5Ckestrel.exe", 1252, 6},  // in a one-byte code page it is
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::DirectoryLengthInCodePage(c.path, c.code_page),
              c.expected)
        << c.path;
}

TEST(ExtendedLengthForm, PrefixesDrivesAndShares) {
  struct Case {
    std::u16string full, expected;
  } cases[] = {
      {u"C:\\d\\kestrel.db", u"\\\\?\\C:\\d\\kestrel.db"},
      {u"\\\\server\\share\\db.dll", u"\\\\?\\UNC\\server\\share\\db.dll"},
      {u"\\\\?\\C:\\d", u"\\\\?\\C:\\d"},
      {u"\\\\.\\pipe\\p", u"\\\\.\\pipe\\p"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::ExtendedLengthForm(c.full), c.expected);
}

// The engine that the program carries opens a database past 260 characters
// through the "\\?\" prefix, also where its UTF-8 form is longer than the
// engine's default limit of 1,040 bytes. (Wine itself stops short of the
// build's 4,096: Linux's limit applies to the path under Wine's prefix.)
TEST(Engine, OpensDatabasesPastMaxPath) {
  const TempDir dir;
  ULite::TLiteKernel engine(dir / "db.dll");
  const ULite::TLiteKernel::Slots& e = engine.Entries;
  ASSERT_NE(e.sqlite3_open, nullptr);
  const auto wide = [](const std::string& utf8) {
    const std::u16string text =
        platform::CodePageToWide("\\\\?\\" + utf8, platform::kCodePageUtf8);
    return std::wstring(text.begin(), text.end());
  };
  struct Case {
    std::string letter;  // UTF-8
    std::size_t bytes;   // of the database's path
  } cases[] = {{"x", 300}, {"\xe8\xaa\x9e", 1300}, {"x", 3000}};  // 語
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // What the case makes, removed by the case: the temporary directory's
    // own cleanup does not reach that far.
    std::vector<std::wstring> made;
    const auto make = [&](const std::string& dir_path) {
      made.push_back(wide(dir_path));
      return ::CreateDirectoryW(made.back().c_str(), nullptr) != 0;
    };
    std::string path = dir / std::to_string(c.bytes);
    ASSERT_TRUE(make(path));
    std::string name;
    for (int i = 0; i < 60; ++i) name += c.letter;
    while (path.size() + 1 + name.size() + 1 + 10 <= c.bytes) {
      path += '\\' + name;
      ASSERT_TRUE(make(path));
    }
    path += '\\' + std::string(c.bytes - path.size() - 1, 'd');
    ASSERT_EQ(path.size(), c.bytes);
    const std::string prefixed = "\\\\?\\" + path;
    sqlite3* db = nullptr;
    EXPECT_EQ(e.sqlite3_open(prefixed.c_str(), &db), 0);
    EXPECT_EQ(
        e.sqlite3_exec(db, "CREATE TABLE t(x);", nullptr, nullptr, nullptr), 0);
    e.sqlite3_close(db);
    const std::wstring file = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(
        ::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
        data.nFileSizeLow > 0);
    ::DeleteFileW(file.c_str());
    for (auto at = made.rbegin(); at != made.rend(); ++at)
      EXPECT_TRUE(::RemoveDirectoryW(at->c_str()));
  }
}

// The check before loading reads the open file through the system: the
// engine as carried passes, copies damaged where the loader would fault or
// hang do not.
TEST(EngineFile, LoadableOnlyWhenTheLoaderCanTakeIt) {
  const TempDir dir;
  const std::string image = testing_support::EngineImage();
  std::uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 60, sizeof pe);
  const std::size_t directories = pe + 24 + 112;  // PE32+
  // The image with one directory's address far outside it.
  const auto moved = [&](std::size_t directory) {
    std::string bytes = image;
    const std::uint32_t outside = 0x7fff0000;
    std::memcpy(bytes.data() + directories + 8 * directory, &outside,
                sizeof outside);
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
    bool loadable;
  } cases[] = {
      {"the engine", image, true},
      {"exports outside the image", moved(0), false},
      {"imports outside the image", moved(1), false},
      {"relocations outside the image", moved(5), false},
      {"cut in half", image.substr(0, image.size() / 2), false},
      {"cut after its headers", image.substr(0, 1024), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("db-" + std::to_string(++n) + ".dll");
    testing_support::WriteFile(path, c.bytes);
    EXPECT_EQ(platform::EngineFile::Open(path).Loadable(), c.loadable)
        << c.what;
  }
}

// The file operations of an installation work on both sides of the
// lengths where the ANSI calls give out (248 bytes for a directory, 260
// for a file) and past them: publishing, reading the stamp, loading the
// engine, sweeping a leftover.
TEST(LongPaths, FilesWorkOnBothSidesOfTheAnsiLimits) {
  const TempDir dir;
  const std::string image = testing_support::EngineImage();
  const platform::Bytes piece(
      reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  for (const std::size_t length :
       {230u, 240u, 247u, 248u, 249u, 252u, 253u, 259u, 260u, 300u}) {
    // A directory path of `length` bytes; "\db.dll" makes the file's 7 more.
    std::string path = dir / std::to_string(length);
    std::vector<std::string> above;  // the directories above `path`
    while (path.size() < length) {
      above.push_back(path);
      // Never fewer than two bytes left for the last name and its "\".
      const std::size_t left = length - path.size();
      const std::size_t name =
          left <= 61 ? left - 1 : std::min<std::size_t>(60, left - 3);
      path += '\\' + std::string(name, 'd');
    }
    SCOPED_TRACE(length);
    ASSERT_EQ(path.size(), length);
    ASSERT_TRUE(platform::CreateDirectories(path));
    const std::string library = path + "\\db.dll";
    EXPECT_EQ(platform::CreateFileOnce(library, std::span(&piece, 1)),
              platform::CreateOutcome::kCreated);
    EXPECT_TRUE(platform::FileExists(library));
    EXPECT_EQ(platform::CreateFileOnce(library, std::span(&piece, 1)),
              platform::CreateOutcome::kAlreadyThere);
    {
      const platform::EngineFile engine = platform::EngineFile::Open(library);
      EXPECT_TRUE(engine.trusted());
      std::array<std::uint8_t, 16> stamp{};
      EXPECT_TRUE(engine.ReadFromEnd(ULite::kStampDistance, stamp));
      EXPECT_TRUE(engine.Load().loaded());
    }
    EXPECT_TRUE(platform::Library::Load(library).loaded());

    const std::string leftover = path + "\\" + platform::NewLeftoverName();
    platform::files::Made made;
    platform::files::CreateNew(leftover, made).Close();
    ASSERT_EQ(made, platform::files::Made::kMade);
    platform::SweepLeftovers(library);
    EXPECT_TRUE(platform::files::ListDirectory(path + "\\") ==
                std::vector<std::string>{"db.dll"});

    // The temporary directory's own cleanup does not reach that far.
    platform::files::Remove(library);
    above.push_back(path);
    std::reverse(above.begin(), above.end());  // the deepest first
    for (const std::string& directory : above) {
      const std::u16string wide =
          platform::ExtendedLengthForm(platform::NarrowToWide(directory));
      EXPECT_TRUE(
          ::RemoveDirectoryW(reinterpret_cast<const wchar_t*>(wide.c_str())))
          << directory;
    }
  }
}

}  // namespace
