// The engine's module: at start-up it writes db.dll out once, lets the
// engine gate choose whether to load the file, binds the entry points and
// reads the UID; at shutdown it lets go.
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
  if (!File.open()) {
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
