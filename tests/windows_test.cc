// How Windows cuts a path: at the last "\" or ":", never inside a
// double-byte character.
#include <gtest/gtest.h>

#include "platform/win32_path.h"

namespace {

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

}  // namespace
