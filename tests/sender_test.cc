// The diagnostic lines USender composes, as its sink receives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/USender.h"
#include "tests/sent_lines.h"

namespace {

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line is only a view, so it is copied to outlast the call.
    testing_support::ObserveSentLines(
        [this](std::string_view line) { lines.emplace_back(line); });
  }
  // The observer points to this fixture and must be gone before it is destroyed.
  void TearDown() override { testing_support::ObserveSentLines(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(SenderTest, ComposesPrefixTextAndLineEnd) {
  const std::string uid(40, '7');
  USender::SendNote("Lite.Kernel.Create");
  USender::SendValue("UID=" + uid);
  USender::SendNote("");
  USender::SendNote("two\r\nlines");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[.]Lite.Kernel.Create\r\n");
  EXPECT_EQ(lines[1], "[=]UID=" + uid + "\r\n");
  EXPECT_EQ(lines[2], "[.]\r\n");
  EXPECT_EQ(lines[3], "[.]two\r\nlines\r\n");  // passed on unchanged
}

}  // namespace
