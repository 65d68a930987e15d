// What the Windows files of the platform layer share; nothing else
// includes it.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped.h"

namespace platform {

// File keeps its handle as a number; INVALID_HANDLE_VALUE, which CreateFile
// gives for none, is its -1.
HANDLE AsHandle(std::intptr_t native);

inline HANDLE Native(const File& file) { return AsHandle(file.get()); }

// Owns what CreateFile returned.
File OwnFile(HANDLE handle);

// A kernel object's handle from the calls that give NULL for none
// (processes, threads, jobs, pipes, mappings, tokens). What CreateFile
// returns, INVALID_HANDLE_VALUE for none, is a File.
struct HandleTraits {
  using Native = HANDLE;
  static Native Invalid() { return nullptr; }
  static bool Free(Native handle) { return ::CloseHandle(handle) != 0; }
};

using Handle = Scoped<HandleTraits>;

// Memory the system allocated with LocalAlloc for the caller.
struct LocalMemoryTraits {
  using Native = HLOCAL;
  static Native Invalid() { return nullptr; }
  static bool Free(Native memory) { return ::LocalFree(memory) == nullptr; }
};

using LocalMemory = Scoped<LocalMemoryTraits>;

// Whether the ANSI calls take `path` (kAnsiPathBytes, in files.cc).
bool FitsAnsiCalls(std::string_view path);

// `text` as the wide calls take it.
const wchar_t* Wide(const std::u16string& text);

// `path` for the wide calls: made full first, because Windows does not
// normalise a path in the extended-length form. Narrow text is UTF-8 where
// such paths occur (the manifest), so the widening loses nothing.
std::u16string WidePath(const std::string& path);

// CreateFile on `path`, by the ANSI call where it fits, else the wide one.
HANDLE OpenPath(const std::string& path, DWORD access, DWORD share,
                DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL,
                SECURITY_ATTRIBUTES* security = nullptr);

// Writes all of `pieces` (or `bytes`) to `file`; false on an error.
bool WriteAllTo(HANDLE file, std::span<const Bytes> pieces);

bool WriteAllTo(HANDLE file, std::string_view bytes);

// The system gives 64-bit numbers as two halves.
std::uint64_t Join64(DWORD high, DWORD low);

// A FILETIME (100 ns since 1601) in nanoseconds since 1970.
std::int64_t SinceUnixEpoch(const FILETIME& time);

// A security descriptor that lets the user this process runs as, and
// nobody else, read and write what it is given to; empty when none can be
// made.
LocalMemory MakerAlone();

// The running executable's full path as `get` (GetModuleFileNameA or W)
// gives it, in a buffer made larger until the whole name fits.
template <typename Char, typename Get>
std::basic_string<Char> ModuleFileName(Get get) {
  std::basic_string<Char> path(MAX_PATH, Char{});
  for (;;) {
    const DWORD length =
        get(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // the name was cut: try larger
  }
}

// The TOKEN_USER of this process's token: the user it runs as. Empty when
// the token cannot be read.
std::vector<BYTE> CurrentUser();

// Deletes the file open as `entry` once its last handle closes
// (FILE_DISPOSITION_INFO); false when it cannot.
bool Dispose(const File& entry);

// How long a child may take to say that it has started: starting a
// process on a loaded machine may take long, and never fails a trial.
constexpr std::chrono::seconds kStartLimit{30};

// What a parent hands its child in a section that only the child inherits;
// the paths follow it, the engine file's first.
struct Handover {
  Guid token;                  // as the child's command line repeats it
  std::uint64_t started;       // the event the child sets once it runs
  std::uint64_t parent;        // the parent process, to be waited for
  std::uint32_t milliseconds;  // when the child ends itself
  std::uint32_t engine_bytes;
  std::uint32_t database_bytes;
};

// The end of a child's command line: this, the section's handle in 16
// hexadecimal digits, ":" and the token in 32. A user who writes it names
// no section of a matching token in the process the system starts.
constexpr std::wstring_view kMark = L" kestrel-trial:";

constexpr std::size_t kHandleDigits = 16;
constexpr std::size_t kTokenDigits = 2 * sizeof(Guid);
constexpr std::size_t kMarkLength =
    kMark.size() + kHandleDigits + 1 + kTokenDigits;

// A view of a section, unmapped when its owner goes.
struct ViewTraits {
  using Native = void*;
  static Native Invalid() { return nullptr; }
  static bool Free(Native view) { return ::UnmapViewOfFile(view) != 0; }
};

using View = Scoped<ViewTraits>;

// `token` in the hexadecimal digits of a child's command line.
std::wstring TokenHex(const Guid& token);

}  // namespace platform
