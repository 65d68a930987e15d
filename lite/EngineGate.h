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

// The note kept with a file that passed its trial (see PassesTrial).
constexpr std::string_view kVerdictNote = "kestrel.trial";

// Whether `file` is the engine this build carries: every byte but the
// stamp's the same as the carried image's. False when the build carries no
// image, and for a file that is cut short while it is compared.
bool HoldsCarriedEngine(const platform::EngineFile& file,
                        platform::System& system = platform::OS());

// Whether an entry is there under the name of `database` with `suffix`
// appended (what the engine made beside it); anything but "nothing there"
// counts. A file of this user with no other name, or an empty directory of
// this user's, is removed too; never a link, nor another user's entry.
bool RemoveBeside(const publish::AsideFile& database, std::string_view suffix);

// What a trial does in its child; true when every step succeeded. It
// loads `file`, looks up the entry points and asks of the engine what runs
// ask of it (DoesWhatARunAsks) on the empty file `database`, then unloads
// the library.
bool TrialEngine(const platform::EngineFile& file, const std::string& database);

// The trial child's work: TrialEngine, then kTrialPassed on standard
// output when it succeeded. Returns the child's exit status, 0 when both
// succeeded and 1 otherwise.
int TrialChild(const platform::EngineFile& file, const std::string& database);

// Whether the trusted `file` passes a trial; a file that is not trusted
// never does, nor one whose loading would change memory other than its own
// (EngineFile::ChangesOnlyItsOwnMemory, asked before anything is made). Its
// database is made beside the file and removed after it.
// It passes when the child ends by itself within kTrialTime with status 0,
// having said kTrialPassed and nothing else; every process it started has
// ended; and nothing was left beside the database ("-journal", "-wal",
// "-shm"). A file that cannot be tried so (the directory cannot be written,
// no child can be started) fails. A file that passed is not tried again
// while nothing of it changes: the verdict is kept with it as the note
// kVerdictNote, where the file system keeps notes, the user may write the
// file, and the file had not changed for a tenth of a second when its trial
// began.
// It makes its calls to the system on `system`, and calls `made` once the
// trial's database is made, before the child starts.
bool PassesTrial(const platform::EngineFile& file,
                 platform::System& system = platform::OS(),
                 const std::function<void()>& made = {});

}  // namespace ULite
