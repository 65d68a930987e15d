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
  // A process started only to try an engine file does that and nothing else.
  if (const std::optional<int> status =
          platform::OS().RunAsChild(ULite::TrialChild, ULite::kTrustRule))
    return *status;
  platform::OS().MarkConsoleProgram();
  // The platform's module comes first. The sender starts before the
  // database layer and stops after it, so every line of that layer finds
  // it up.
  const runtime::Module modules[] = {runtime::ProcessModule(),
                                     USender::Module(), ULite::Module()};
  return runtime::RunProgram(modules, kestrel::MainBlock);
}
