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

}  // namespace

std::unique_ptr<TLiteKernel> LiteKernel;

std::string LibraryPath() {
  const std::u16string dir = URoot::AppDir();
  // Without the executable's directory there is no installation: a bare
  // name would make it in the current directory.
  if (dir.empty()) return {};
  return platform::WideToNarrow(dir + u"db.dll");
}

TLiteKernel::TLiteKernel(const std::string& library_path) {
  if (library_path.empty()) return;
  EnsureLibrary(library_path);
  File = platform::EngineFile::Open(library_path);
  // Loading runs the file's code as whoever runs the program: only a file
  // of a trusted owner, and only one that the loader can take without
  // harm to the process.
  if (!File.trusted() || !File.Loadable()) return;
  Handle = File.Load();
  if (!Handle.loaded()) return;
  Slots& e = Entries;
  Resolve(Handle, e.sqlite3_open, "sqlite3_open");
  Resolve(Handle, e.sqlite3_close, "sqlite3_close");
  Resolve(Handle, e.sqlite3_exec, "sqlite3_exec");
  Resolve(Handle, e.sqlite3_free, "sqlite3_free");
  Resolve(Handle, e.sqlite3_prepare_v2, "sqlite3_prepare_v2");
  Resolve(Handle, e.sqlite3_column_count, "sqlite3_column_count");
  Resolve(Handle, e.sqlite3_column_name, "sqlite3_column_name");
  Resolve(Handle, e.sqlite3_column_bytes, "sqlite3_column_bytes");
  Resolve(Handle, e.sqlite3_column_blob, "sqlite3_column_blob");
  Resolve(Handle, e.sqlite3_column_text, "sqlite3_column_text");
  Resolve(Handle, e.sqlite3_bind_blob, "sqlite3_bind_blob");
  Resolve(Handle, e.sqlite3_step, "sqlite3_step");
  Resolve(Handle, e.sqlite3_reset, "sqlite3_reset");
  Resolve(Handle, e.sqlite3_finalize, "sqlite3_finalize");
  Resolve(Handle, e.sqlite3_backup_init, "sqlite3_backup_init");
  Resolve(Handle, e.sqlite3_backup_step, "sqlite3_backup_step");
  Resolve(Handle, e.sqlite3_backup_remaining, "sqlite3_backup_remaining");
  Resolve(Handle, e.sqlite3_backup_pagecount, "sqlite3_backup_pagecount");
  Resolve(Handle, e.sqlite3_backup_finish, "sqlite3_backup_finish");
}

TLiteKernel::~TLiteKernel() {
  Entries = {};
  Handle = {};  // unloads the library
}

void TLiteKernel::EnsureLibrary(const std::string& path) {
  // An existing entry is the installation, or in its way: never rewritten,
  // whatever it is.
  if (platform::files::EntryExists(path)) return;
  // A missing image is a broken build, not a failure of this run: let it
  // escape.
  const std::span<const std::uint8_t> image =
      resources::FindResource("DLL", "dll_db");
  if (image.size() < kStampDistance) return;
  try {
    const platform::Guid stamp = platform::NewGuid();
    const std::size_t at = image.size() - kStampDistance;
    const platform::Bytes pieces[] = {image.first(at), stamp,
                                      image.subspan(at + stamp.size())};
    platform::CreateFileOnce(path, pieces);
  } catch (const std::exception&) {
    // No random stamp, no file: the UID then reads as the failure value.
  }
}

void Start(const std::string& library_path) {
  if (!gate.Enter()) return;
  USender::SendNote("Lite.Kernel.Create");
  // What killed runs left aside goes first, whether or not anything is
  // made this time; without an installation directory there is none.
  if (!library_path.empty()) platform::SweepLeftovers(library_path);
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
