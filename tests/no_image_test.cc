// A build that does not carry the engine image cannot start its database
// layer; the stop step still runs.
#include <gtest/gtest.h>

#include "lite/ULite.h"
#include "sender/USender.h"
#include "tests/sent_lines.h"
#include "tests/support.h"

namespace {

TEST(NoEngineImage, StartFailsAndStopStillSendsItsLine) {
  testing_support::TempDir dir;
  std::vector<std::string> lines;
  testing_support::ObserveSentLines(
      [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_THROW(ULite::Start(testing_support::Real(), dir / "db.dll"),
               runtime::ProgramError);
  EXPECT_FALSE(ULite::LiteKernel);
  ULite::Stop();
  testing_support::ObserveSentLines(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"[.]Lite.Kernel.Create\r\n",
                                             "[.]Lite.Kernel.Free\r\n"}));
  EXPECT_EQ(ULite::LiteUID, "");
  EXPECT_EQ(testing_support::ListDir(dir.path()), std::vector<std::string>{});
}

}  // namespace
