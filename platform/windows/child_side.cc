// Windows: the child's side, in this program started anew: the handover
// it was started with, and its work.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/windows/internal.h"

namespace platform {
namespace {

// The value that the hexadecimal `digits` spell; nullopt when one is not a
// hexadecimal digit, or there are more than 16.
std::optional<std::uint64_t> ParseHex(std::wstring_view digits) {
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const wchar_t digit : digits) {
    unsigned nibble = 0;
    if (digit >= L'0' && digit <= L'9') {
      nibble = digit - L'0';
    } else if (digit >= L'a' && digit <= L'f') {
      nibble = digit - L'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | nibble;
  }
  return value;
}

// What this process was handed as a child.
struct Handed {
  Handle started;
  Handle parent;
  std::chrono::milliseconds lifetime{};
  std::string engine;
  std::string database;
};

// What StartChild handed this process; nullopt when it did not
// start it: its command line does not end in the mark, or the mark names no
// section that this process holds and that bears the mark's token.
std::optional<Handed> TakeHandover() {
  const std::wstring_view line = ::GetCommandLineW();
  if (line.size() < kMarkLength) return std::nullopt;
  const std::wstring_view mark = line.substr(line.size() - kMarkLength);
  const std::optional<std::uint64_t> value =
      ParseHex(mark.substr(kMark.size(), kHandleDigits));
  if (!mark.starts_with(kMark) || !value ||
      mark[kMark.size() + kHandleDigits] != L':')
    return std::nullopt;
  const std::wstring_view token = mark.substr(mark.size() - kTokenDigits);
  // Not owned until it proves to be ours: the value may name any handle.
  const HANDLE section = AsHandle(static_cast<std::intptr_t>(*value));
  DWORD flags = 0;
  if (!::GetHandleInformation(section, &flags)) return std::nullopt;
  const View view(::MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
  MEMORY_BASIC_INFORMATION region = {};
  if (!view.valid() ||
      ::VirtualQuery(view.get(), &region, sizeof region) == 0 ||
      region.RegionSize < sizeof(Handover))
    return std::nullopt;
  Handover handover;
  const auto* at = static_cast<const char*>(view.get());
  std::memcpy(&handover, at, sizeof handover);
  // Zeros are no token: a section that nobody wrote to holds them.
  if (handover.token == Guid{} || TokenHex(handover.token) != token ||
      std::uint64_t{handover.engine_bytes} + handover.database_bytes >
          region.RegionSize - sizeof handover)
    return std::nullopt;
  // Ours: closed once read, so that nothing this process starts holds it.
  const Handle owned(section);
  Handed handed;
  handed.started =
      Handle(AsHandle(static_cast<std::intptr_t>(handover.started)));
  handed.parent = Handle(AsHandle(static_cast<std::intptr_t>(handover.parent)));
  handed.lifetime = std::chrono::milliseconds(handover.milliseconds);
  handed.engine.assign(at + sizeof handover, handover.engine_bytes);
  handed.database.assign(at + sizeof handover + handover.engine_bytes,
                         handover.database_bytes);
  return handed;
}

// What a child needs to end itself once its lifetime has passed or its
// parent has gone.
struct Due {
  DWORD milliseconds;
  HANDLE running;
  HANDLE parent;  // the thread's own: the process's end closes it
};

DWORD WINAPI EndWhenDue(void* argument) {
  const Due due = *static_cast<const Due*>(argument);
  // The job ends it with its parent; this ends it too, should the job not
  // have, and before it does anything when its parent is gone already.
  if (::WaitForSingleObject(due.parent, 0) == WAIT_TIMEOUT) {
    ::SetEvent(due.running);
    ::WaitForSingleObject(due.parent, due.milliseconds);
  }
  ::TerminateProcess(::GetCurrentProcess(), 4);
  return 0;
}

// Ends this process once `time` has passed, or once `parent` has ended,
// should its parent not end it before (its parent may be stopped, or
// killed). Returns once the thread that does it runs: a library that hangs
// as it loads holds the loader's lock, which a starting thread waits for.
bool EndAfter(std::chrono::milliseconds time, Handle parent) {
  const Handle running(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!running.valid()) return false;
  Due due = {static_cast<DWORD>(time.count()), running.get(), parent.get()};
  const Handle thread(::CreateThread(nullptr, 0, EndWhenDue, &due, 0, nullptr));
  if (thread.valid()) parent.release();  // now the thread's
  const auto limit = std::chrono::milliseconds(kStartLimit);
  return thread.valid() &&
         ::WaitForSingleObject(
             running.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// Whatever the file does, a crash in the child ends it at once and
// quietly: no debugger starts, and nothing is shown.
LONG WINAPI EndQuietly(EXCEPTION_POINTERS*) {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Whether every function that the mapped `module` imports exists in the
// library it names. Windows refuses to load a library otherwise; Wine
// loads it with a stub in the missing function's place, which ends the
// process only once it is called, perhaps by a run and never by a trial.
// Run in the child alone, where a damaged table can only fail it.
bool ImportsExist(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // The headers of this process's own width (PE32 or PE32+): a library of
  // the other width cannot be loaded into it.
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) return false;
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
    return true;
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return true;
  for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
           base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    const auto* name = reinterpret_cast<const char*>(base + entry->Name);
    // Loaded with the library already; a name the system maps to another
    // library is loaded once more, to be asked.
    HMODULE from = ::GetModuleHandleA(name);
    const Scoped<LibraryTraits> loaded(from != nullptr ? nullptr
                                                       : ::LoadLibraryA(name));
    if (from == nullptr) from = static_cast<HMODULE>(loaded.get());
    if (from == nullptr) return false;
    const DWORD names = entry->OriginalFirstThunk != 0
                            ? entry->OriginalFirstThunk
                            : entry->FirstThunk;
    for (const auto* thunk =
             reinterpret_cast<const IMAGE_THUNK_DATA*>(base + names);
         thunk->u1.AddressOfData != 0; ++thunk) {
      const char* function =
          IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)
              ? MAKEINTRESOURCEA(IMAGE_ORDINAL(thunk->u1.Ordinal))
              : reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
                    base + thunk->u1.AddressOfData)
                    ->Name;
      if (::GetProcAddress(from, function) == nullptr) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<int> RunAsChild(System& system, ChildWork work,
                              const TrustRule& rule) {
  std::optional<Handed> handed = TakeHandover();
  if (!handed) return std::nullopt;
  MarkConsoleProgram();
  ::SetUnhandledExceptionFilter(EndQuietly);
  // The parent's deadline counts from here, before anything is opened or
  // loaded.
  if (!EndAfter(handed->lifetime, std::move(handed->parent)) ||
      !::SetEvent(handed->started.get()))
    return 1;
  handed->started.Close();
  // The file is opened anew and must pass the trust rule here too.
  const EngineFile file = OpenEngineFile(handed->engine, rule);
  if (!file.trusted()) return 1;
  {
    // Mapped first without running or binding any of it: a missing import
    // fails here, before the file's own start-up code would call it (Wine
    // puts a stub in its place that ends the process with a message of
    // its own, written past the child's standard handles).
    const Scoped<LibraryTraits> mapped(::LoadLibraryExW(
        Wide(WidePath(file.path())), nullptr, DONT_RESOLVE_DLL_REFERENCES));
    if (!mapped.valid() || !ImportsExist(static_cast<HMODULE>(mapped.get())))
      return 1;
  }
  return work(system, file, handed->database);
}

}  // namespace platform
