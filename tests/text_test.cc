// Text operations of the foundation: all pure, tested by tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "root/URoot.h"

namespace {

using URoot::ZeroPad;

TEST(ZeroPad, FillsFromTheTemplateAndNeverCuts) {
  struct Case {
    const char* pattern;
    std::int64_t value;
    const char* expected;
  } cases[] = {
      {"00000", 0, "00000"},
      {"0000000000", 4294967295, "4294967295"},
      {"00000", 65535, "65535"},
      {"0000000000", 42, "0000000042"},
      {"00", 123, "123"},     // longer than the template: kept whole
      {"abcde", 7, "bcde7"},  // the fill is the template's own end
      {"", 5, "5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZeroPad(c.pattern, c.value), c.expected)
        << c.pattern << " " << c.value;
}

TEST(WideReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    std::u16string text, pattern, replacement, expected;
  } cases[] = {
      {u"'''", u"'", u"''", u"''''''"},
      {u"aaa", u"aa", u"b", u"ba"},  // no overlap: the third a follows
      {u"abc", u"", u"x", u"abc"},   // empty pattern: unchanged
      {u"", u"a", u"b", u""},
      {u"a.b.c", u".", u"..", u"a..b..c"},
      {u"xAx", u"a", u"b", u"xAx"},  // case-sensitive
      {u"aXa", u"a", u"", u"X"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(URoot::WideReplaceAll(c.text, c.pattern, c.replacement),
              c.expected);
}

TEST(WideToCodePage, GivesExactlyTheUtf8Bytes) {
  struct Case {
    std::u16string text;
    std::string expected;
  } cases[] = {
      {u"", ""},
      {u"kestrel.db", "kestrel.db"},
      {u"caf\u00e9", "caf\xc3\xa9"},  // more bytes than units
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},                   // a surrogate pair
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},  // NUL kept
      {u"\xd800x", "\xef\xbf\xbdx"},  // a lone high surrogate
      {u"x\xdc00", "x\xef\xbf\xbd"},  // a lone low surrogate
  };
  for (const Case& c : cases)
    EXPECT_EQ(URoot::WideToCodePage(c.text, platform::kCodePageUtf8),
              c.expected);
  EXPECT_EQ(URoot::WideToCodePage(u"abc", 12345), "");  // no such code page
}

TEST(FormatDateTime, WritesTheMetaBuildPattern) {
  struct Case {
    platform::DateTime moment;
    const char* separator;
    const char* expected;
  } cases[] = {
      {{2026, 3, 7, 9, 5, 2, 999}, ":", "2026-03-07 09:05:02"},  // not rounded
      {{2025, 12, 31, 23, 59, 59, 999}, ":", "2025-12-31 23:59:59"},
      {{2026, 1, 1, 0, 0, 0, 0}, ".", "2026-01-01 00.00.00"},
      {{2026, 1, 1, 14, 30, 0, 0}, "", "2026-01-01 143000"},
      {{987, 6, 5, 4, 3, 2, 1}, ":", "0987-06-05 04:03:02"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        URoot::FormatDateTime("yyyy-MM-dd HH:nn:ss", c.moment, c.separator),
        c.expected);
}

TEST(FormatDateTime, LettersIgnoreCase) {
  const platform::DateTime moment{2026, 3, 7, 9, 5, 2, 0};
  EXPECT_EQ(URoot::FormatDateTime("YYYY-mm-DD hh:NN:SS", moment, ":"),
            "2026-03-07 09:05:02");
  EXPECT_EQ(URoot::FormatDateTime("yy d/m", moment, ":"), "26 7/3");
}

TEST(AppDir, IsTheDirectoryOfTheRunningExecutable) {
  const std::string path = URoot::AppPath();
  // Worked out here apart from the code under test: the path up to its
  // last separator, the separator kept. The test program's own path holds
  // no other separator character.
  const std::size_t last =
      path.rfind(static_cast<char>(std::filesystem::path::preferred_separator));
  ASSERT_NE(last, std::string::npos) << path;
  ASSERT_LT(last + 1, path.size()) << path;  // a file name follows
  EXPECT_EQ(platform::WideToNarrow(URoot::AppDir()), path.substr(0, last + 1));
}

TEST(AppVersion, FormatsFourNumbers) {
  EXPECT_EQ(URoot::FormatVersion(std::nullopt), "0.0.0.0");
  EXPECT_EQ(URoot::FormatVersion(std::array<std::uint16_t, 4>{0, 0, 0, 0}),
            "0.0.0.0");
  EXPECT_EQ(URoot::FormatVersion(std::array<std::uint16_t, 4>{1, 2, 3, 4}),
            "1.2.3.4");
  EXPECT_EQ(URoot::FormatVersion(
                std::array<std::uint16_t, 4>{65535, 10000, 0, 65535}),
            "65535.10000.0.65535");
}

TEST(AppVersion, AnExecutableWithoutAVersionRecordGivesZeros) {
  // The test program is built without the record that kestrel carries.
  EXPECT_EQ(URoot::AppVersion(), "0.0.0.0");
}

}  // namespace
