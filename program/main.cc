#include <optional>

#include "lite/ULite.h"
#include "platform/modules.h"
#include "platform/platform.h"
#include "program/MainBlock.h"
#include "sender/USender.h"

int main() {
  // A process started only to try an engine file does that and nothing else.
  if (const std::optional<int> status =
          platform::RunAsTrialChild(ULite::TrialEngine))
    return *status;
  platform::MarkConsoleProgram();
  // The sender starts first and stops last, so every line of the database
  // layer finds it up.
  const platform::Module modules[] = {USender::Module(), ULite::Module()};
  return platform::RunProgram(modules, kestrel::MainBlock);
}
