// Text and paths as they are on Linux: narrow text is UTF-8 that carries
// any bytes, "/" separates directories, the locale gives the time format.
#include <gtest/gtest.h>

#include "platform/time_format.h"
#include "platform/utf8.h"
#include "root/URoot.h"

namespace {

// Other lone surrogates become U+FFFD on both systems (text_test.cc).
TEST(WideToCodePage, CarriesEscapedRawBytes) {
  EXPECT_EQ(URoot::WideToCodePage(u"\xdcff", platform::kCodePageUtf8), "\xff");
}

TEST(NarrowText, AnyBytesSurviveTheRoundTripThroughWideText) {
  const std::string cases[] = {
      "/home/user/kestrel",
      "/srv/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac",
      "/tmp/\xff\xfe/bad",      // bytes that are never UTF-8
      "/tmp/\xc3",              // a sequence cut short
      "/tmp/\xed\xb2\x80",      // an encoded surrogate
      "/tmp/\xc0\xaf",          // overlong '/'
      "/tmp/\xf4\x90\x80\x80",  // past U+10FFFF
  };
  for (const std::string& path : cases)
    EXPECT_EQ(platform::WideToNarrow(platform::NarrowToWide(path)), path);
  EXPECT_EQ(platform::NarrowToWide("a\xff"), u"a\xdcff");
}

TEST(TimeSeparator, IsTheLocalesMarkOnlyWhenItSeparatesAllThree) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%H:%M:%S", ":"},
      {"%H.%M.%S", "."},
      {"%OH.%OM.%OS", "."},
      {"%I:%M:%S %p", ":"},
      {"%p %I.%M.%S", "."},
      {"%H%M%S", ""},
      {"%H\xe2\x88\xb6%M\xe2\x88\xb6%S", "\xe2\x88\xb6"},  // one character
      // zh_CN: units after each number, not a separator
      {"%H\xe6\x97\xb6%M\xe5\x88\x86%S\xe7\xa7\x92", ":"},
      {"%Hh%Mm%Ss", ":"},
      {"%H.%M:%S", ":"},
      {"%H:%M.%S", ":"},
      {"%H%M:%S", ":"},
      {"%H h %M h %S", ":"},  // the same, but not one character
      {"%H.%M", ":"},         // no seconds to confirm it
      {"%M:%S", ":"},         // no hours
      {"%r", ":"},            // no hours shown on their own
      {"%T", ":"},
      {"", ":"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::TimeSeparatorFromFormat(c.format), c.expected)
        << c.format;
}

TEST(ExtractDir, KeepsTheLastSeparator) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/opt/kestrel/kestrel", "/opt/kestrel/"},
      {"/kestrel", "/"},
      {"kestrel", ""},
      {"/a/b/", "/a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(URoot::ExtractDir(c.path), c.expected);
}

}  // namespace
