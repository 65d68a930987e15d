// The tests' main on Windows, where a trial load starts the running
// executable anew: such a child tries the engine file and does nothing
// else. When KESTREL_TEST_TRIALS names a file, each trial child adds a line
// to it, so that a test can tell whether a trial ran.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "lite/EngineGate.h"
#include "lite/ULite.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status =
          platform::RunAsChild(ULite::TrialChild)) {
    if (const char* log = std::getenv("KESTREL_TEST_TRIALS")) {
      if (std::FILE* file = std::fopen(log, "ab")) {
        std::fprintf(file, "trial %d\n", *status);
        std::fclose(file);
      }
    }
    return *status;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
