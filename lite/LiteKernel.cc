// The engine's module: at start-up it writes db.dll out once, lets the
// engine gate choose whether to load the file, binds the entry points and
// reads the UID; at shutdown it lets go. Beside it, the other installation
// step: making a new kestrel.db.
#include "lite/EngineGate.h"
#include "lite/Publish.h"
#include "lite/Trust.h"
#include "lite/ULite.h"
#include "resources/resources.h"
#include "sender/USender.h"

namespace ULite {
namespace {

runtime::StepGate gate;

// The one place where a looked-up address becomes a typed entry point.
template <typename Function>
void Resolve(const platform::Library& library, Function& slot,
             const char* name) {
  slot = reinterpret_cast<Function>(library.Symbol(name));
}

}  // namespace

std::unique_ptr<TLiteKernel> LiteKernel;

TLiteKernel::Slots ResolveAll(const platform::Library& library) {
  TLiteKernel::Slots e;
#define KESTREL_RESOLVE(name) Resolve(library, e.name, #name);
  KESTREL_ENGINE_ENTRY_POINTS(KESTREL_RESOLVE)
#undef KESTREL_RESOLVE
  return e;
}

std::string LibraryPath() {
  const std::u16string dir = URoot::AppDir();
  // Without the executable's directory there is no installation: a bare
  // name would make it in the current directory.
  if (dir.empty()) return {};
  return platform::WideToNarrow(dir + u"db.dll");
}

publish::OwnContent CarriedContent() {
  publish::OwnContent own;
  const auto image = resources::LookUpResource("DLL", "dll_db");
  // A build without the image: its start says so itself.
  if (!image || image->size() < kStampDistance) return own;
  own.image = *image;
  own.stamp_at = image->size() - kStampDistance;
  own.stamp_size = sizeof(platform::Guid);
  return own;
}

TLiteKernel::TLiteKernel(platform::System& system,
                         const std::string& library_path) {
  if (library_path.empty()) return;
  File = OpenEngineFile(library_path, system);
  // After a sharing violation, waited out in vain already, the file is there
  // and the run goes on without it. A file that could not be opened for
  // another reason is opened once more, after a try to make it.
  if (!File.open() && !File.sharing_violation()) {
    // A stamp that a power cut could still take away is never shown.
    const publish::CreateOutcome made = EnsureLibrary(system, library_path);
    if (made == publish::CreateOutcome::kFailed) return;
    if (made == publish::CreateOutcome::kCreated) Sweep(system, library_path);
    File = OpenEngineFile(library_path, system);
  }
  // Loading runs the file's code as whoever runs the program: only a file
  // of a trusted owner. The engine this build carries loads at once; any
  // other file (an older build's engine, a damaged one, another library)
  // is first tried in a child process, which alone suffers what the file
  // does to the process it is loaded into.
  if (!File.trusted()) return;
  if (!HoldsCarriedEngine(File) &&
      !PassesTrial(File, system, [&] { Sweep(system, library_path); }))
    return;
  Handle = File.Load();
  if (Handle.loaded()) Entries = ResolveAll(Handle);
}

TLiteKernel::TLiteKernel(platform::Library library)
    : Handle(std::move(library)) {
  if (Handle.loaded()) Entries = ResolveAll(Handle);
}

TLiteKernel::~TLiteKernel() {
  Entries = {};
  Handle = {};  // unloads the library
}

void TLiteKernel::Sweep(platform::System& system,
                        const std::string& path) const {
  const std::string dir = path.substr(0, platform::DirectoryLength(path));
  if (dir.empty() || dir == swept_) return;
  publish::SweepLeftovers(path, CarriedContent, system);
  swept_ = dir;
}

publish::CreateOutcome TLiteKernel::EnsureLibrary(platform::System& system,
                                                  const std::string& path) {
  // An existing entry is the installation, or in its way: never rewritten,
  // whatever it is.
  if (system.EntryExists(path)) return publish::CreateOutcome::kAlreadyThere;
  // A missing image is a broken build, not a failure of this run: let it
  // escape.
  const std::span<const std::uint8_t> image =
      resources::FindResource("DLL", "dll_db");
  if (image.size() < kStampDistance) return publish::CreateOutcome::kFailed;
  try {
    const platform::Guid stamp = system.NewGuid();
    const std::size_t at = image.size() - kStampDistance;
    const platform::Bytes pieces[] = {image.first(at), stamp,
                                      image.subspan(at + stamp.size())};
    return publish::CreateFileOnce(path, pieces, system);
  } catch (const std::exception&) {
    // No random stamp, no file: the UID then reads as the failure value.
    return publish::CreateOutcome::kFailed;
  }
}

namespace {

// The entry under the name `path` + `suffix`, looked at.
platform::DirectoryEntry LookBeside(platform::System& system,
                                    const std::string& path,
                                    const char* suffix) {
  const std::size_t at = platform::DirectoryLength(path);
  return system.LookAt(path.substr(0, at), path.substr(at) + suffix);
}

// Whether the name `path` + `suffix` is free, or holds what ClearBeside
// removes.
bool MayClearBeside(platform::System& system, const std::string& path,
                    const char* suffix) {
  const platform::EntryFacts facts = LookBeside(system, path, suffix).facts();
  return facts.kind == platform::EntryFacts::Kind::kNone ||
         publish::IsOneLinkOfOurs(facts);
}

// Makes the name `path` + `suffix` free of what the engine left beside a
// database: a regular file of this user with one link is removed, nothing
// else. False when something else is there, or stays.
bool ClearBeside(platform::System& system, const std::string& path,
                 const char* suffix) {
  const platform::DirectoryEntry entry = LookBeside(system, path, suffix);
  if (entry.facts().kind == platform::EntryFacts::Kind::kNone) return true;
  return publish::IsOneLinkOfOurs(entry.facts()) && entry.Remove();
}

}  // namespace

bool CreateDatabase(const std::string& path, const LiteContext& context) {
  if (!Connection::HasEngine(context.kernel) || context.uid == kFailureUID)
    return false;
  // What stands beside it and is not this user's own keeps any database
  // from being made: seen before anything is made or listed.
  platform::System& system = *context.system;
  for (const char* suffix : kBesideADatabase)
    if (!MayClearBeside(system, path, suffix)) return false;
  std::optional<publish::AsideFile> file =
      publish::AsideFile::Named(path, system);
  if (!file) return false;
  context.kernel->Sweep(system, path);
  // The builder's connection is closed before the file is synced and
  // published: the engine has written all it will, and on Windows an open
  // engine handle would keep the file from being moved.
  if (!BuildDatabase(file->path(), context) || !file->Sync()) return false;
  // A journal beside a missing database belongs to no database; left in
  // place, the first reader would roll it back into the new one. One that
  // is not this user's own file keeps the new database from being
  // published: in a shared directory it may be another's.
  for (const char* suffix : kBesideADatabase) {
    if (system.EntryExists(path)) break;  // another run made it
    if (!ClearBeside(system, path, suffix)) return false;
  }
  return file->Publish() == publish::CreateOutcome::kCreated;
}

void Start(platform::System& system, const std::string& library_path) {
  if (!gate.Enter()) return;
  USender::SendNote("Lite.Kernel.Create");
  LiteKernel = std::make_unique<TLiteKernel>(system, library_path);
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

runtime::Module Module(platform::System& system) {
  return {[&system] { Start(system, LibraryPath()); }, Stop};
}

}  // namespace ULite
