// The engine gate: which of the trusted engine library files the run loads,
// by the exact compare with the engine this build carries and by the
// trial. Loading runs a file's code in the run, so only the carried engine
// is loaded at once; any other file first passes a trial in a child
// process, which alone suffers what the file does to the process it is
// loaded into. It may call platform/, publish (the compare, the trial
// database's name), the engine's entry points and the carried image
// (ULite.h) and root/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lite/Publish.h"
#include "platform/platform.h"

namespace ULite {

// How long a trial may take before its child is ended.
constexpr std::chrono::milliseconds kTrialTime{2000};
// When a trial child ends itself, should nobody end it: the run may be
// stopped (by job control, a debugger) while it waits.
constexpr std::chrono::milliseconds kTrialLifetime =
    kTrialTime + std::chrono::seconds(1);
static_assert(kTrialLifetime > kTrialTime);

// All that a trial child says when its trial passed: anything else, a
// loader's warning among it, fails the trial.
constexpr std::string_view kTrialPassed = "trial passed\n";

// The extended attribute kept with a file that passed its trial.
constexpr std::string_view kVerdictAttribute = "kestrel.trial";

// Whether `file` is the engine this build carries: every byte but the
// stamp's the same as the carried image's. False when the build carries no
// image, and for a file that is cut short while it is compared.
bool HoldsCarriedEngine(const platform::EngineFile& file);

// Whether an entry is there under the name of `database` with `suffix`
// appended (what the engine made beside it); anything but "nothing there"
// counts. A file of this user with no other name, or an empty directory of
// this user's, is removed too; never a link, nor another user's entry.
bool RemoveBeside(const publish::AsideFile& database, std::string_view suffix);

// What a trial does in its child; true when every step succeeded. It
// loads `file`, looks up the entry points and asks of the engine what runs
// ask of it (DoesWhatARunAsks) on the empty file `database`, then unloads
// the library.
bool TrialEngine(platform::System& system, const platform::EngineFile& file,
                 const std::string& database);

// The trial child's work: TrialEngine, then kTrialPassed on standard
// output when it succeeded. Returns the child's exit status, 0 when both
// succeeded and 1 otherwise.
int TrialChild(platform::System& system, const platform::EngineFile& file,
               const std::string& database);

// Whether the trusted `file` passes a trial in a child process: the child
// ends by itself within kTrialTime with status 0, having said kTrialPassed
// and nothing else, everything it started has ended, and nothing was left
// beside its database, which is made beside the file (`made` is called
// then) and removed after it. A file whose loading would change memory
// other than its own fails before anything is made. A pass is kept as the
// extended attribute kVerdictAttribute where the user may write one, when
// the file had been left alone for a tenth of a second, and holds while
// the file does not change. Calls the system through `system`.
bool PassesTrial(const platform::EngineFile& file, platform::System& system,
                 const std::function<void()>& made = {});

}  // namespace ULite
