// TRoot's change notes and URoot's text and environment operations.
#include <gtest/gtest.h>

#include <vector>

#include "root/URoot.h"

namespace {

struct Seen {
  URoot::TRoot* sender;
  std::u16string text;
};

class TRootTest : public ::testing::Test {
 protected:
  void Listen() {
    // The handler holds the fixture by pointer, which works because root is a member and goes with
    // it.
    root.OnMessage = [this](URoot::TRoot& sender, const std::u16string& text) {
      seen.push_back({&sender, text});
    };
  }
  URoot::TRoot root;
  std::vector<Seen> seen;
};

TEST_F(TRootTest, NotifyWithoutAHandlerIsHarmless) {
  // An empty handler called anyway would throw std::bad_function_call.
  EXPECT_NO_THROW(root.Notify(u"nobody hears this"));
}

TEST_F(TRootTest, NotifyCallsTheHandlerOnceWithSenderAndText) {
  Listen();
  root.Notify(u"OK");
  // An empty text is still a message and must arrive.
  root.Notify(u"");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sender, &root);
  EXPECT_EQ(seen[0].text, u"OK");
  EXPECT_EQ(seen[1].text, u"");
}

TEST_F(TRootTest, DisabledObjectDoesNotNotify) {
  Listen();
  // The handler is set, so only this flag can keep the list empty.
  root.Enabled = false;
  root.Notify(u"OK");
  EXPECT_TRUE(seen.empty());
}

TEST_F(TRootTest, WhatTheHandlerThrowsReachesTheCaller) {
  root.OnMessage = [](URoot::TRoot&, const std::u16string&) {
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(root.Notify(u"OK"), std::runtime_error);
}

}  // namespace
