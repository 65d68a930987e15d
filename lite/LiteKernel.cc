#include <cstring>
#include <vector>

#include "lite/ULite.h"
#include "platform/publish.h"
#include "resources/resources.h"
#include "sender/USender.h"

namespace ULite {
namespace {

platform::StepGate gate;

// The one place where a looked-up address becomes a typed entry point.
template <typename Function>
void Resolve(const platform::Library& library, Function& slot,
             const char* name) {
  slot = reinterpret_cast<Function>(library.Symbol(name));
}

TLiteKernel::Slots ResolveAll(const platform::Library& library) {
  TLiteKernel::Slots e;
#define KESTREL_RESOLVE(name) Resolve(library, e.name, #name);
  KESTREL_ENGINE_ENTRY_POINTS(KESTREL_RESOLVE)
#undef KESTREL_RESOLVE
  return e;
}

// The parts of the carried image that the loader reads, as the build
// recorded them: pairs of 64-bit offset and length.
std::vector<platform::ByteRange> LoaderRanges(
    std::span<const std::uint8_t> recorded) {
  std::vector<platform::ByteRange> ranges(recorded.size() /
                                          sizeof(platform::ByteRange));
  std::memcpy(ranges.data(), recorded.data(),
              ranges.size() * sizeof(platform::ByteRange));
  return ranges;
}

// What a run hands the engine when it makes a database (in a transaction,
// its journal in memory) and when it opens one that is there.
constexpr const char* kMakingStatements[] = {
    "PRAGMA journal_mode=MEMORY;",
    "BEGIN;",
    "CREATE TABLE IF NOT EXISTS [meta] ([rowid] PRIMARY KEY,[value] TEXT);",
    "INSERT INTO [meta] VALUES('me','trial');",
    "INSERT INTO [meta] VALUES('uuid','00000000000000000000');",
    "COMMIT;",
};
constexpr const char* kOpeningStatements[] = {
    "SELECT [value] FROM [meta] WHERE [rowid]='me';",
    "INSERT INTO [meta] VALUES('build','trial');",
};

// Opens the database `path` with the engine `e`, runs `statements` and a
// failing one, as a run meets one (its error text is freed), and closes
// it; true when each did as it should.
bool TryDatabase(const TLiteKernel::Slots& e, const std::string& path,
                 std::span<const char* const> statements) {
  sqlite3* db = nullptr;
  bool passed = e.sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  for (const char* sql : statements)
    passed = passed &&
             e.sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  char* error = nullptr;
  passed = passed &&
           e.sqlite3_exec(db, "SELECT * FROM [none];", nullptr, nullptr,
                          &error) == SQLITE_ERROR &&
           error != nullptr;
  e.sqlite3_free(error);
  return e.sqlite3_close(db) == SQLITE_OK && passed;
}

}  // namespace

std::unique_ptr<TLiteKernel> LiteKernel;

std::string LibraryPath() {
  const std::u16string dir = URoot::AppDir();
  // Without the executable's directory there is no installation: a bare
  // name would make it in the current directory.
  if (dir.empty()) return {};
  return platform::WideToNarrow(dir + u"db.dll");
}

platform::OwnContent CarriedContent() {
  platform::OwnContent own;
  const auto image = resources::LookUpResource("DLL", "dll_db");
  // A build without the image: its start says so itself.
  if (!image || image->size() < kStampDistance) return own;
  own.image = *image;
  own.stamp_at = image->size() - kStampDistance;
  own.stamp_size = sizeof(platform::Guid);
  return own;
}

bool HoldsCarriedEngine(const platform::EngineFile& file) {
  const auto image = resources::LookUpResource("DLL", "dll_db");
  const auto recorded = resources::LookUpResource("DLL", "dll_db_loader");
  // A record that says nothing would take any file of the right size.
  if (!image || !recorded || recorded->empty() ||
      recorded->size() % sizeof(platform::ByteRange) != 0)
    return false;
  return file.Holds(*image, LoaderRanges(*recorded));
}

bool TrialEngine(const platform::EngineFile& file, const std::string& scratch) {
  platform::Library library = file.Load();
  if (!library.loaded()) return false;
  const TLiteKernel::Slots e = ResolveAll(library);
  // A library without what a database needs would be loaded, its code run
  // in the run, for nothing: it fails its trial.
  if (!e.sqlite3_open || !e.sqlite3_close || !e.sqlite3_exec || !e.sqlite3_free)
    return false;
  bool passed = TryDatabase(e, ":memory:", kMakingStatements);
  // On disk, where the run's databases are: made, then opened again.
  if (!scratch.empty()) {
    const std::string path = scratch + "/trial.db";
    passed = passed && TryDatabase(e, path, kMakingStatements) &&
             TryDatabase(e, path, kOpeningStatements);
  }
  library = {};  // unloads it
  return passed;
}

TLiteKernel::TLiteKernel(const std::string& library_path) {
  if (library_path.empty()) return;
  File = platform::EngineFile::Open(library_path);
  if (!File.open()) {
    // A stamp that a power cut could still take away is never shown.
    if (EnsureLibrary(library_path) == platform::CreateOutcome::kFailed) return;
    File = platform::EngineFile::Open(library_path);
  }
  // Loading runs the file's code as whoever runs the program: only a file
  // of a trusted owner. The engine this build carries loads at once; any
  // other file (an older build's engine, a damaged one, another library)
  // is first tried in a child process, which alone suffers what the file
  // does to the process it is loaded into.
  if (!File.trusted()) return;
  if (!HoldsCarriedEngine(File) && !platform::PassesTrial(File, TrialEngine))
    return;
  Handle = File.Load();
  if (Handle.loaded()) Entries = ResolveAll(Handle);
}

TLiteKernel::~TLiteKernel() {
  Entries = {};
  Handle = {};  // unloads the library
}

platform::CreateOutcome TLiteKernel::EnsureLibrary(const std::string& path) {
  // An existing entry is the installation, or in its way: never rewritten,
  // whatever it is.
  if (platform::EntryExists(path))
    return platform::CreateOutcome::kAlreadyThere;
  // A missing image is a broken build, not a failure of this run: let it
  // escape.
  const std::span<const std::uint8_t> image =
      resources::FindResource("DLL", "dll_db");
  if (image.size() < kStampDistance) return platform::CreateOutcome::kFailed;
  try {
    const platform::Guid stamp = platform::NewGuid();
    const std::size_t at = image.size() - kStampDistance;
    const platform::Bytes pieces[] = {image.first(at), stamp,
                                      image.subspan(at + stamp.size())};
    return platform::CreateFileOnce(path, pieces);
  } catch (const std::exception&) {
    // No random stamp, no file: the UID then reads as the failure value.
    return platform::CreateOutcome::kFailed;
  }
}

void Start(const std::string& library_path) {
  if (!gate.Enter()) return;
  USender::SendNote("Lite.Kernel.Create");
  // What killed runs left aside goes first, whether or not anything is
  // made this time; without an installation directory there is none.
  if (!library_path.empty())
    platform::SweepLeftovers(library_path, CarriedContent);
  LiteKernel = std::make_unique<TLiteKernel>(library_path);
  // Read from the file, not the library, so it works even when loading
  // failed; from the same open file that was checked and loaded.
  LiteUID = ReadUID(LiteKernel->File);
  USender::SendValue("UID=" + LiteUID);
}

void Stop() {
  if (!gate.Leave()) return;
  LiteKernel.reset();
  USender::SendNote("Lite.Kernel.Free");
  LiteUID.clear();
}

platform::Module Module() {
  return {[] { Start(LibraryPath()); }, Stop};
}

}  // namespace ULite
