// What only Windows does: how it cuts a path, never inside a double-byte
// character, and how far its engine reaches.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "lite/ULite.h"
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

}  // namespace
