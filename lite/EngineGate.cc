#include "lite/EngineGate.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lite/Publish.h"
#include "lite/ULite.h"
#include "root/URoot.h"

namespace ULite {
namespace {

// The extended attribute kept with a file that passed its trial: the
// trial's revision (raised whenever the trial asks more), the file's stamp
// but for when it last changed, and the time it was written (`noted`).
// Writing it changes the file's ctime, and any later change changes it
// again: so the verdict holds while the file's last change is its own. (A
// write through a shared mapping may change no time at all.) Only whoever
// may write the file may write its extended attributes.
std::string Verdict(const platform::FileStamp& stamp, std::int64_t noted) {
  constexpr int kTrialRevision = 1;
  return "passed " + std::to_string(kTrialRevision) + " " +
         std::to_string(stamp.device) + " " + std::to_string(stamp.file) + " " +
         std::to_string(stamp.size) + " " + std::to_string(stamp.written) +
         " " + std::to_string(noted);
}

// How far behind the clock the time a file system gives a change may lie:
// it takes it from a coarser clock, which lags by a tick at most.
constexpr std::int64_t kChangeLag = 20'000'000;  // 20 ms
// How long after the clock is read for a verdict it may be written. A
// change of the file later than that is seen, whatever it keeps.
constexpr std::int64_t kAttributeWrite = 1'000'000;  // 1 ms
// How long a file must have been left alone for its trial to count: a file
// system may give two changes closer than that one time.
constexpr std::int64_t kSettled = 5 * kChangeLag;

// The latest time that the file's last change may have been: a time of a
// whole second may be one that a file system rounded down to its second.
std::int64_t LatestChange(const platform::FileStamp& stamp) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const auto latest = [](std::int64_t time) {
    return time % kSecond == 0 ? time + kSecond : time;
  };
  return std::max(latest(stamp.written), latest(stamp.changed));
}

// Whether `attribute`, the extended attribute read, is a verdict that still
// holds for the file now `stamp`.
bool Holds(const std::optional<std::string>& attribute,
           const platform::FileStamp& stamp) {
  if (!attribute) return false;
  const std::size_t last = attribute->rfind(' ');
  std::int64_t noted = 0;
  if (last == std::string::npos ||
      std::from_chars(attribute->data() + last + 1,
                      attribute->data() + attribute->size(), noted)
              .ec != std::errc{})
    return false;
  return *attribute == Verdict(stamp, noted) &&
         stamp.changed >= noted - kChangeLag &&
         stamp.changed <= noted + kAttributeWrite;
}

// The trial itself, in a child, of a file whose headers passed.
bool TryInAChild(const platform::EngineFile& file, platform::System& system,
                 const std::function<void()>& made) {
  // The trial's database lies beside the file, under a name that the sweep
  // knows, so that nothing of it outlasts even a killed run.
  const std::string dir =
      file.path().substr(0, platform::DirectoryLength(file.path()));
  const std::optional<publish::AsideFile> database =
      publish::AsideFile::Private(dir, system);
  if (!database) return false;
  if (made) made();
  std::string workdir;
  try {
    workdir = dir + publish::NewTemporaryName(system);
  } catch (const runtime::ProgramError&) {
    return false;  // no random bytes for its working directory's name
  }
  std::optional<platform::ChildProcess> child =
      platform::StartChild(system, TrialChild, file, database->path(), workdir,
                           kTrialTime, kTrialLifetime);
  if (!child) return false;
  std::string said;
  const std::optional<unsigned long> status =
      child->Wait(kTrialPassed.size(), said);
  // Whatever it said, nothing that it started may outlive the trial.
  const bool all_ended = child->EndAll();
  // Nor may anything it made: an engine that put a journal of its own
  // beside the database, told to keep it in memory, would do so in the run,
  // where nobody would take it away.
  bool left = false;
  for (const char* suffix : kBesideADatabase)
    left = RemoveBeside(*database, suffix) || left;
  return all_ended && !left && status == 0ul && said == kTrialPassed;
}

}  // namespace

bool HoldsCarriedEngine(const platform::EngineFile& file) {
  const publish::OwnContent own = CarriedContent();
  if (own.image.empty() || file.size() != own.image.size()) return false;
  // Mapped, not read: the file is compared whole on every run, and its
  // pages are those that loading it maps next.
  const platform::FileView view = file.View();
  return view.bytes().size() == own.image.size() &&
         view.Compare(
             [](platform::Bytes bytes, const void* carried) {
               return publish::SameAsImage(
                   *static_cast<const publish::OwnContent*>(carried), 0, bytes);
             },
             &own);
}

bool RemoveBeside(const publish::AsideFile& database, std::string_view suffix) {
  using Kind = platform::EntryFacts::Kind;
  const platform::DirectoryEntry entry = database.Beside(suffix);
  const platform::EntryFacts& there = entry.facts();
  if (there.kind == Kind::kNone) return false;
  if (publish::IsOneLinkOfOurs(there) ||
      (there.this_users && there.kind == Kind::kDirectory))
    entry.Remove();
  return true;
}

bool TrialEngine(platform::System& system, const platform::EngineFile& file,
                 const std::string& database) {
  const TLiteKernel kernel(file.Load());
  return DoesWhatARunAsks(system, kernel, database, ReadUID(file));
}

int TrialChild(platform::System& system, const platform::EngineFile& file,
               const std::string& database) {
  if (!TrialEngine(system, file, database)) return 1;
  try {
    runtime::WriteStdout(kTrialPassed);
  } catch (const runtime::ProgramError&) {
    return 1;
  }
  return 0;
}

bool PassesTrial(const platform::EngineFile& file, platform::System& system,
                 const std::function<void()>& made) {
  // What a file that fails breaks depends on what lies beside it in memory:
  // even in a child it may break nothing, and so pass. Its headers tell
  // before anything is made or started.
  if (!file.trusted() || !file.ChangesOnlyItsOwnMemory()) return false;
  const std::string name(kVerdictAttribute);
  const std::int64_t started = system.FileClock();
  const std::optional<platform::FileStamp> tried = file.Stamp(system);
  if (tried && Holds(file.Attribute(name), *tried)) return true;
  if (!TryInAChild(file, system, made)) return false;
  // A verdict only on what was tried: a file changed during its trial is
  // tried again by the next run. Nor on a file changed just before it: a
  // file system's clock may not tell two changes so close apart, and the
  // second could come during the trial.
  if (tried && file.Stamp(system) == tried &&
      started - LatestChange(*tried) >= kSettled)
    file.SetAttributeAfterSync(
        name, [&] { return Verdict(*tried, system.FileClock()); },
        [&] {
          const std::optional<platform::FileStamp> now = file.Stamp(system);
          return !now || Holds(file.Attribute(name), *now);
        },
        system);
  return true;
}

}  // namespace ULite
