// The entry point: a trial child on Windows does its trial and nothing
// else; every other start runs the modules and the main block.
#include <optional>

#include "lite/EngineGate.h"
#include "lite/Trust.h"
#include "lite/ULite.h"
#include "platform/platform.h"
#include "program/MainBlock.h"
#include "runtime/runtime.h"
#include "sender/USender.h"

int main() {
  // The one real system, passed to everything that makes calls a test may
  // fake.
  platform::System system;
  // A process started only to try an engine file does that and nothing else.
  if (const std::optional<int> status =
          platform::RunAsChild(system, ULite::TrialChild, ULite::kTrustRule))
    return *status;
  platform::MarkConsoleProgram();
  // The process's module comes first. The sender starts before the
  // database layer and stops after it, so every line of that layer finds
  // it up.
  const runtime::Module modules[] = {runtime::ProcessModule(),
                                     USender::Module(), ULite::Module(system)};
  return runtime::RunProgram(modules,
                             [&system] { kestrel::MainBlock(system); });
}
