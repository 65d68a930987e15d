// Windows implementation of the platform layer.
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <objbase.h>
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/win32_path.h"

namespace platform {
namespace {

// File keeps its handle as a number; INVALID_HANDLE_VALUE, which CreateFile
// gives for none, is its -1.
HANDLE AsHandle(std::intptr_t native) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(native);
}

HANDLE Native(const File& file) { return AsHandle(file.get()); }

// Owns what CreateFile returned.
File OwnFile(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE
             ? File()
             : File(reinterpret_cast<std::intptr_t>(handle));
}

// A kernel object's handle from the calls that give NULL for none
// (processes, threads, jobs, pipes, mappings, tokens). What CreateFile
// returns, INVALID_HANDLE_VALUE for none, is a File.
struct HandleTraits {
  using Native = HANDLE;
  static Native Invalid() { return nullptr; }
  static bool Free(Native handle) { return ::CloseHandle(handle) != 0; }
};
using Handle = Scoped<HandleTraits>;

// A directory search, INVALID_HANDLE_VALUE for none.
struct SearchTraits {
  using Native = HANDLE;
  static Native Invalid() { return INVALID_HANDLE_VALUE; }
  static bool Free(Native search) { return ::FindClose(search) != 0; }
};
using Search = Scoped<SearchTraits>;

// Memory the system allocated with LocalAlloc for the caller.
struct LocalMemoryTraits {
  using Native = HLOCAL;
  static Native Invalid() { return nullptr; }
  static bool Free(Native memory) { return ::LocalFree(memory) == nullptr; }
};
using LocalMemory = Scoped<LocalMemoryTraits>;

// ---- Paths past MAX_PATH ----
// The ANSI file calls fail from MAX_PATH characters on (CreateDirectoryA
// from MAX_PATH - 12), even with the "\\?\" prefix; only the wide calls
// take longer paths, in their extended-length form. A narrow path has at
// least as many bytes as its UTF-16 form has units, so counting bytes errs
// on the safe side.
constexpr std::size_t kAnsiPathBytes = MAX_PATH - 12;

bool FitsAnsiCalls(std::string_view path) {
  return path.size() < kAnsiPathBytes;
}

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// `path` for the wide calls: made full first, because Windows does not
// normalise a path in the extended-length form. Narrow text is UTF-8 where
// such paths occur (the manifest), so the widening loses nothing.
std::u16string WidePath(const std::string& path) {
  const std::u16string wide = NarrowToWide(path);
  const DWORD size = ::GetFullPathNameW(Wide(wide), 0, nullptr, nullptr);
  if (size == 0) return ExtendedLengthForm(wide);
  std::u16string full(size, u'\0');
  const DWORD length = ::GetFullPathNameW(
      Wide(wide), size, reinterpret_cast<wchar_t*>(full.data()), nullptr);
  if (length == 0 || length >= size) return ExtendedLengthForm(wide);
  full.resize(length);
  return ExtendedLengthForm(full);
}

DWORD Attributes(const std::string& path) {
  return FitsAnsiCalls(path) ? ::GetFileAttributesA(path.c_str())
                             : ::GetFileAttributesW(Wide(WidePath(path)));
}

HANDLE OpenPath(const std::string& path, DWORD access, DWORD share,
                DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL,
                SECURITY_ATTRIBUTES* security = nullptr) {
  return FitsAnsiCalls(path)
             ? ::CreateFileA(path.c_str(), access, share, security, disposition,
                             flags, nullptr)
             : ::CreateFileW(Wide(WidePath(path)), access, share, security,
                             disposition, flags, nullptr);
}

bool MakeDirectory(const std::string& path) {
  return FitsAnsiCalls(path)
             ? ::CreateDirectoryA(path.c_str(), nullptr)
             : ::CreateDirectoryW(Wide(WidePath(path)), nullptr);
}

bool DeletePath(const std::string& path) {
  return FitsAnsiCalls(path) ? ::DeleteFileA(path.c_str())
                             : ::DeleteFileW(Wide(WidePath(path)));
}

bool MovePath(const std::string& from, const std::string& to, DWORD flags) {
  return FitsAnsiCalls(from) && FitsAnsiCalls(to)
             ? ::MoveFileExA(from.c_str(), to.c_str(), flags)
             : ::MoveFileExW(Wide(WidePath(from)), Wide(WidePath(to)), flags);
}

// Calls `visit` with the name of every entry that matches `pattern`.
template <typename Visit>
void ForEachMatch(const std::string& pattern, Visit visit) {
  if (FitsAnsiCalls(pattern)) {
    WIN32_FIND_DATAA found;
    const Search search(::FindFirstFileA(pattern.c_str(), &found));
    if (!search.valid()) return;
    do visit(std::string(found.cFileName));
    while (::FindNextFileA(search.get(), &found));
    return;
  }
  WIN32_FIND_DATAW found;
  const Search search(::FindFirstFileW(Wide(WidePath(pattern)), &found));
  if (!search.valid()) return;
  do visit(WideToNarrow(reinterpret_cast<const char16_t*>(found.cFileName)));
  while (::FindNextFileW(search.get(), &found));
}

bool WriteAllTo(HANDLE file, std::span<const Bytes> pieces) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  for (Bytes piece : pieces) {
    while (!piece.empty()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file, piece.data(), chunk, &written, nullptr))
        return false;
      if (written == 0) {
        ::SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      piece = piece.subspan(written);
    }
  }
  return true;
}

bool WriteAllTo(HANDLE file, std::string_view bytes) {
  const Bytes piece(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    bytes.size());
  return WriteAllTo(file, std::span(&piece, 1));
}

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

// The system gives 64-bit numbers as two halves.
std::uint64_t Join64(DWORD high, DWORD low) {
  return (std::uint64_t{high} << 32) | low;
}

// A FILETIME (100 ns since 1601) in nanoseconds since 1970.
std::int64_t SinceUnixEpoch(const FILETIME& time) {
  constexpr std::int64_t k1601To1970 = 116'444'736'000'000'000;
  const auto ticks = static_cast<std::int64_t>(
      Join64(time.dwHighDateTime, time.dwLowDateTime));
  return (ticks - k1601To1970) * 100;
}

}  // namespace

// ---- The calls under the shared code ----

std::string ReadExecutablePath() {
  return ModuleFileName<char>(::GetModuleFileNameA);
}

void* OpenLibrary(const std::string& path) noexcept {
  return FitsAnsiCalls(path) ? ::LoadLibraryA(path.c_str())
                             : ::LoadLibraryW(Wide(WidePath(path)));
}

void* FindSymbol(void* library, const char* name) noexcept {
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string ErrorText(int code) {
  // A GetLastError() code or an HRESULT, shown unsigned either way.
  const auto error = static_cast<DWORD>(code);
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  const LocalMemory owned(text);
  std::string message = length > 0 ? std::string(text, length) : "";
  while (!message.empty() && (message.back() == '\r' ||
                              message.back() == '\n' || message.back() == '.'))
    message.pop_back();
  return message + " (error " + std::to_string(error) + ")";
}

Status WriteStandardOutput(std::string_view bytes) {
  if (WriteAllTo(::GetStdHandle(STD_OUTPUT_HANDLE), bytes)) return {};
  return Status(Status::Kind::kFailed, "write", "standard output",
                static_cast<int>(::GetLastError()));
}

// The main thread's stack is reserved when the program is built.
std::optional<std::size_t> StackLimit() { return std::nullopt; }

void System::Sleep(std::chrono::milliseconds time) {
  ::Sleep(static_cast<DWORD>(time.count()));
}

std::optional<Bytes> ExecutableResource(std::string_view type,
                                        std::string_view name) {
  // Resource names and types compare without regard to letter case.
  const std::string type_text(type), name_text(name);
  HRSRC found = ::FindResourceA(nullptr, name_text.c_str(), type_text.c_str());
  if (found == nullptr) return std::nullopt;
  const DWORD size = ::SizeofResource(nullptr, found);
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (bytes == nullptr) return std::nullopt;
  return Bytes(static_cast<const std::uint8_t*>(bytes), size);
}

bool FileTraits::Free(Native native) {
  return ::CloseHandle(AsHandle(native)) != 0;
}

bool LibraryTraits::Free(Native native) {
  return ::FreeLibrary(static_cast<HMODULE>(native)) != 0;
}

// ---- Process and console ----

void MarkConsoleProgram() {
  // Failures are reported on the standard streams, never in a dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
}

std::size_t DirectoryLengthInCodePage(std::string_view path,
                                      unsigned code_page) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<BYTE>(path[i]);
    if (::IsDBCSLeadByteEx(code_page, byte)) {
      ++i;  // the second byte of a character is never a separator
    } else if (byte == '\\' || byte == ':') {
      length = i + 1;
    }
  }
  return length;
}

std::u16string ExtendedLengthForm(std::u16string_view full) {
  if (full.starts_with(u"\\\\?\\") || full.starts_with(u"\\\\.\\"))
    return std::u16string(full);
  if (full.starts_with(u"\\\\"))
    return u"\\\\?\\UNC\\" + std::u16string(full.substr(2));
  return u"\\\\?\\" + std::u16string(full);
}

std::size_t DirectoryLength(std::string_view path) {
  return DirectoryLengthInCodePage(path, CP_ACP);
}

void ReportToStderr(std::string_view bytes) noexcept {
  const HANDLE stderr_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console shows bytes in its own code page, which need not be the
  // process's (under UTF-8 as the process's code page it rarely is).
  if (::GetConsoleMode(stderr_handle, &mode)) {
    const UINT console = ::GetConsoleOutputCP();
    if (console != 0 && console != ::GetACP()) {
      try {
        WriteAllTo(stderr_handle, WideToCodePage(NarrowToWide(bytes), console));
        return;
      } catch (const std::bad_alloc&) {
        // Out of memory: the bytes as they are rather than nothing.
      }
    }
  }
  WriteAllTo(stderr_handle, bytes);
}

void ReportToStdout(std::string_view bytes) noexcept {
  WriteAllTo(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

std::u16string CodePageToWide(std::string_view bytes, std::uint32_t code_page) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int units =
      ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::u16string text(static_cast<std::size_t>(units), u'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), size,
                        reinterpret_cast<wchar_t*>(text.data()), units);
  return text;
}

std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page) {
  const int units = static_cast<int>(text.size());
  // A caller's temporary outlives this call, and `wide` ends with it.
  // cppcheck-suppress danglingTemporaryLifetime
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int size = ::WideCharToMultiByte(code_page, 0, wide, units, nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, wide, units, bytes.data(), size, nullptr,
                        nullptr);
  return bytes;
}

std::string TextToUtf8(std::u16string_view text) {
  // The system's conversion already gives U+FFFD for a lone surrogate.
  return WideToCodePage(text, CP_UTF8);
}

std::u16string NarrowToWide(std::string_view text) {
  return CodePageToWide(text, CP_ACP);
}

std::string WideToNarrow(std::u16string_view text) {
  return WideToCodePage(text, CP_ACP);
}

DateTime LocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return DateTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds};
}

std::int64_t System::FileClock() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return SinceUnixEpoch(now);
}

const std::string& TimeSeparator() {
  static const std::string separator = [] {
    char text[8] = {};
    const int length =
        ::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, text, sizeof text);
    if (length == 1) return std::string();  // only the terminator: none
    if (length == 2) return std::string(1, text[0]);
    return std::string(":");
  }();
  return separator;
}

std::optional<std::array<std::uint16_t, 4>> FileVersion() {
  const std::string path = ExecutablePath();
  DWORD ignored = 0;
  const bool ansi = FitsAnsiCalls(path);
  const std::u16string wide = ansi ? std::u16string() : WidePath(path);
  const DWORD size = ansi ? ::GetFileVersionInfoSizeA(path.c_str(), &ignored)
                          : ::GetFileVersionInfoSizeW(Wide(wide), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> record(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  const bool read =
      ansi ? ::GetFileVersionInfoA(path.c_str(), 0, size, record.data())
           : ::GetFileVersionInfoW(Wide(wide), 0, size, record.data());
  if (!read ||
      !::VerQueryValueA(record.data(), "\\", reinterpret_cast<void**>(&fixed),
                        &fixed_size) ||
      fixed == nullptr || fixed_size < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  return std::array<std::uint16_t, 4>{
      HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
}

Guid System::NewGuid() {
  GUID guid;
  const HRESULT result = ::CoCreateGuid(&guid);
  if (FAILED(result))
    throw runtime::ProgramError("Random source error",
                                "CoCreateGuid: " + ErrorText(result), nullptr);
  Guid bytes;
  static_assert(sizeof guid == sizeof bytes);
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirectories(const std::string& dir) {
  for (std::size_t at = 0; at < dir.size(); ++at) {
    if (dir[at] == '\\' && at > 0 && dir[at - 1] != ':')
      MakeDirectory(dir.substr(0, at));
  }
  MakeDirectory(dir);
  const DWORD attributes = Attributes(dir);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string EnginePath(const std::string& path) {
  return FitsAnsiCalls(path) ? path : WideToNarrow(WidePath(path));
}

// ---- File primitives ----

namespace {

Status::Kind KindOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Status::Kind::kExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Status::Kind::kNotFound;
    default:
      return Status::Kind::kFailed;
  }
}

// What became of the call `call` on `path` that has just failed: the
// error is read first, before anything else can change it.
Status LastError(const char* call, std::string_view path) {
  const DWORD error = ::GetLastError();
  return Status(KindOf(error), call, std::string(path),
                static_cast<int>(error));
}

// The same for a move of `from` to `to`.
Status MoveError(std::string_view from, std::string_view to) {
  const DWORD error = ::GetLastError();
  return Status(KindOf(error), "move", Status::MovePaths(from, to),
                static_cast<int>(error));
}

}  // namespace

Status System::CreateNew(const std::string& path, File& made) {
  // Shared so that the engine can open it and it can be renamed while
  // open; while any handle is open, nobody can open it without sharing,
  // which is what RemoveIfAbandoned needs to remove it.
  const HANDLE handle = OpenPath(
      path, GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return LastError("create", path);
  made = OwnFile(handle);
  return {};
}

// Windows has no files without a name.
Status System::CreateUnnamed(const std::string& dir, File&) {
  return Status(Status::Kind::kUnsupported, "create unnamed in", dir,
                ERROR_NOT_SUPPORTED);
}

Status System::WriteAll(const File& file, std::span<const Bytes> pieces) {
  if (platform::WriteAllTo(Native(file), pieces)) return {};
  return LastError("write", "");
}

// No umask: what a file is made with never keeps its maker out.
std::optional<std::uint32_t> System::GrantOwnerReadWrite(const File&) {
  return std::nullopt;
}
Status System::SetMode(const File&, std::uint32_t) { return {}; }

Status System::Sync(const File& file) {
  if (::FlushFileBuffers(Native(file))) return {};
  return LastError("sync", "");
}

struct FileView::State {
  explicit State(File mapping) : section(std::move(mapping)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!bytes.empty()) ::UnmapViewOfFile(bytes.data());
  }
  File section;  // the file mapping object, closed after the view
  Bytes bytes;
};

FileView::FileView() = default;
FileView::FileView(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileView::FileView(FileView&& other) noexcept = default;
FileView::~FileView() = default;

Bytes FileView::bytes() const { return state_ ? state_->bytes : Bytes(); }

FileView MapFile(const File& file, std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return {};
  HANDLE section =
      ::CreateFileMappingW(Native(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return {};
  auto state = std::make_unique<FileView::State>(OwnFile(section));
  const void* mapped = ::MapViewOfFile(Native(state->section), FILE_MAP_READ, 0,
                                       0, static_cast<SIZE_T>(size));
  if (mapped != nullptr)
    state->bytes = Bytes(static_cast<const std::uint8_t*>(mapped),
                         static_cast<std::size_t>(size));
  return FileView(std::move(state));
}

// A file with a mapped view cannot be cut short, and the engine file's
// handle lets nobody write it.
bool FileView::Compare(bool (*compare)(Bytes bytes, const void* context),
                       const void* context) const {
  const Bytes mapped = bytes();
  return !mapped.empty() && compare(mapped, context);
}

std::optional<FileStamp> System::StampOf(const File& file) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!::GetFileInformationByHandle(Native(file), &info) ||
      !::GetFileInformationByHandleEx(Native(file), FileBasicInfo, &times,
                                      sizeof times))
    return std::nullopt;
  const auto as_filetime = [](const LARGE_INTEGER& time) {
    return FILETIME{static_cast<DWORD>(time.QuadPart),
                    static_cast<DWORD>(time.QuadPart >> 32)};
  };
  return FileStamp{.device = info.dwVolumeSerialNumber,
                   .file = Join64(info.nFileIndexHigh, info.nFileIndexLow),
                   .size = Join64(info.nFileSizeHigh, info.nFileSizeLow),
                   .written = SinceUnixEpoch(info.ftLastWriteTime),
                   .changed = SinceUnixEpoch(as_filetime(times.ChangeTime))};
}

// Alternate data streams could hold attributes on NTFS, but not on every
// volume a program may run from, nor under Wine, where this is tested.
std::optional<std::string> ReadAttribute(const File&, const std::string&) {
  return std::nullopt;
}

bool SetAttribute(const File&, const std::string&, std::string_view) {
  return false;
}

Status System::LinkUnnamed(const File&, const std::string& target) {
  return Status(Status::Kind::kUnsupported, "link",
                Status::MovePaths("unnamed file", target), ERROR_NOT_SUPPORTED);
}

Status System::MoveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces anything, on
  // every filesystem Windows has.
  if (MovePath(from, to, MOVEFILE_WRITE_THROUGH)) return {};
  return MoveError(from, to);
}

Status System::MoveReplacing(const std::string& from, const std::string& to) {
  if (MovePath(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return MoveError(from, to);
}

// MoveNoReplace works on every filesystem Windows has, so publishing never
// needs to take turns.
Status System::LockDirectory(const std::string& dir, File&) {
  return Status(Status::Kind::kUnsupported, "lock directory", dir,
                ERROR_NOT_SUPPORTED);
}

bool System::EntryExists(const std::string& path) {
  return Attributes(path) != INVALID_FILE_ATTRIBUTES ||
         ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::vector<std::string> System::ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  ForEachMatch(dir + "*", [&](std::string name) {
    if (name != "." && name != "..") names.push_back(std::move(name));
  });
  return names;
}

std::optional<std::size_t> ReadSome(const File& file, std::uint64_t offset,
                                    std::span<std::uint8_t> out) {
  // An explicit offset leaves the file pointer alone.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const auto want =
      static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  DWORD got = 0;
  if (::ReadFile(Native(file), out.data(), want, &got, &at)) return got;
  // Past the end, a read at an offset fails with this rather than reading
  // nothing.
  if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
  return std::nullopt;
}

struct DirectoryEntry::State {
  mutable File locked;
  std::string name;
  std::string path;                    // the entry's full path
  std::uint64_t identity[2] = {0, 0};  // volume and file index when looked at
  EntryFacts facts;
};

DirectoryEntry::DirectoryEntry(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
DirectoryEntry::DirectoryEntry(DirectoryEntry&& other) noexcept = default;
DirectoryEntry::~DirectoryEntry() = default;

const EntryFacts& DirectoryEntry::facts() const {
  static const EntryFacts none;
  return state_ ? state_->facts : none;
}

bool DirectoryEntry::Is(const FileStamp& stamp) const {
  return state_ && state_->identity[0] == stamp.device &&
         state_->identity[1] == stamp.file;
}

bool DirectoryEntry::Read(std::uint64_t offset,
                          std::span<std::uint8_t> out) const {
  return state_ && state_->locked.valid() &&
         ReadFully(state_->locked, offset, out);
}

DirectoryEntry System::LookAt(const std::string& dir, const std::string& name) {
  return DirectoryEntry::Look(File(), name, dir + name);
}

namespace {

// Opens `path` as itself, never through a reparse point, directories too.
File OpenEntry(const std::string& path, DWORD access, DWORD share) {
  return OwnFile(
      OpenPath(path, access, share, OPEN_EXISTING,
               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
}

// Opens `path` for its attributes only: that conflicts with no sharing, so
// it neither fails on a file in use nor keeps anybody from using it.
File LookOnly(const std::string& path) {
  return OpenEntry(path, FILE_READ_ATTRIBUTES,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// The open entry's facts, and its volume and file index in `identity`.
std::optional<EntryFacts> FactsOf(const File& entry,
                                  std::uint64_t (&identity)[2]) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!entry.valid() || !::GetFileInformationByHandle(Native(entry), &info))
    return std::nullopt;
  using Kind = EntryFacts::Kind;
  identity[0] = info.dwVolumeSerialNumber;
  identity[1] = Join64(info.nFileIndexHigh, info.nFileIndexLow);
  return EntryFacts{
      .kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                  ? Kind::kOther
              : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                  ? Kind::kDirectory
                  : Kind::kFile,
      .this_users = true,
      .links = info.nNumberOfLinks,
      .size = Join64(info.nFileSizeHigh, info.nFileSizeLow)};
}

bool Dispose(const File& entry) {
  FILE_DISPOSITION_INFO dispose = {TRUE};
  return ::SetFileInformationByHandle(Native(entry), FileDispositionInfo,
                                      &dispose, sizeof dispose);
}

// Deletes what `path` names while that is the file `identity` tells, of
// the kind and with the links of `as`;
// through a handle opened by the name that shares no deletion, so that
// nobody can move another file there in between. (Wine deletes the name
// that a handle was opened by, whatever has been moved there since.)
bool DeleteIfStill(const std::string& path, const std::uint64_t (&identity)[2],
                   const EntryFacts& as) {
  const File deleting = OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE);
  std::uint64_t named[2];
  const std::optional<EntryFacts> now = FactsOf(deleting, named);
  return now && named[0] == identity[0] && named[1] == identity[1] &&
         now->kind == as.kind && now->links == as.links && Dispose(deleting);
}

}  // namespace

DirectoryEntry DirectoryEntry::Look(File, const std::string& name,
                                    const std::string& path) {
  DirectoryEntry entry(std::make_unique<State>());
  entry.state_->name = name;
  entry.state_->path = path;
  const File looked = LookOnly(path);
  if (!looked.valid()) {
    const DWORD error = ::GetLastError();
    entry.state_->facts.kind =
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
            ? EntryFacts::Kind::kNone
            : EntryFacts::Kind::kUnknown;
    return entry;
  }
  entry.state_->facts =
      FactsOf(looked, entry.state_->identity)
          .value_or(EntryFacts{.kind = EntryFacts::Kind::kUnknown});
  return entry;
}

bool DirectoryEntry::OpenLocked() {
  // Opening without any sharing fails while anyone holds it open, and so
  // while anyone holds a lock on it; and while it is held so, nobody can
  // move it or give it another name.
  File file = OpenEntry(state_->path, DELETE | GENERIC_READ, 0);
  std::uint64_t identity[2];
  const std::optional<EntryFacts> facts = FactsOf(file, identity);
  if (!facts || identity[0] != state_->identity[0] ||
      identity[1] != state_->identity[1])
    return false;
  // Held so, it stays as it is now.
  state_->facts = *facts;
  state_->locked = std::move(file);
  return true;
}

std::optional<EntryFacts> DirectoryEntry::LookAgain() const {
  std::uint64_t identity[2];
  const std::optional<EntryFacts> facts =
      state_->locked.valid() ? FactsOf(state_->locked, identity)
                             : FactsOf(LookOnly(state_->path), identity);
  if (!facts || identity[0] != state_->identity[0] ||
      identity[1] != state_->identity[1])
    return std::nullopt;
  return facts;
}

bool DirectoryEntry::Remove() const {
  return state_->locked.valid()
             ? Dispose(state_->locked)
             : DeleteIfStill(state_->path, state_->identity, state_->facts);
}

// Windows makes a directory's entries durable with the files themselves.
Status System::SyncDirectory(const std::string&) { return {}; }

Status System::Remove(const std::string& path) {
  if (DeletePath(path)) return {};
  return LastError("remove", path);
}

// ---- The engine library file ----

namespace {

// The TOKEN_USER of this process's token: the user it runs as. Empty when
// the token cannot be read.
std::vector<BYTE> CurrentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  const Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 ||
      !::GetTokenInformation(token, TokenUser, user.data(), size, &size))
    user.clear();
  return user;
}

// The identities the trust rule names, looked up once.
class Principals {
 public:
  Principals() : user_(CurrentUser()) {
    PSID sid = nullptr;
    if (::ConvertStringSidToSidA(kTrustedInstaller, &sid)) {
      const LocalMemory owned(sid);
      trusted_installer_ = Copy(sid);
    }
    std::string exe = ExecutablePath();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!exe.empty() &&
        ::GetNamedSecurityInfoA(
            exe.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
            nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
      const LocalMemory owned(descriptor);
      executable_owner_ = Copy(owner);
    }
  }

  Principal Of(PSID sid) const {
    if (sid == nullptr || !::IsValidSid(sid)) return Principal::kOther;
    if (!user_.empty() &&
        ::EqualSid(sid,
                   reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid))
      return Principal::kCurrentUser;
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) return Principal::kSystem;
    if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
      return Principal::kAdministrators;
    if (Equal(sid, trusted_installer_)) return Principal::kTrustedInstaller;
    if (Equal(sid, executable_owner_)) return Principal::kExecutableOwner;
    return Principal::kOther;
  }

 private:
  static constexpr char kTrustedInstaller[] =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

  static std::vector<BYTE> Copy(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return {};
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
  }
  static bool Equal(PSID sid, const std::vector<BYTE>& other) {
    return !other.empty() &&
           ::EqualSid(sid, const_cast<BYTE*>(other.data())) != 0;
  }

  std::vector<BYTE> user_;  // a TOKEN_USER
  std::vector<BYTE> trusted_installer_;
  std::vector<BYTE> executable_owner_;
};

// The file's owner and the allow entries of its DACL that apply to the
// file itself, judged by the trust rule.
bool TrustedFile(HANDLE file, const TrustRule& rule) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  const LocalMemory owned(descriptor);
  static const Principals principals;
  const Principal owner_is = principals.Of(owner);
  if (dacl == nullptr) return rule.windows_file(owner_is, std::nullopt);
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    // Every allow entry starts with the rights it grants.
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // OWNER RIGHTS stands for whoever owns the file.
        entries.push_back({::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)
                               ? owner_is
                               : principals.Of(sid),
                           allowed->Mask});
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Kinds that a file does not use: counted as anyone's.
        entries.push_back({Principal::kOther, allowed->Mask});
        break;
      default:  // denials and audit entries grant nothing
        break;
    }
  }
  return rule.windows_file(owner_is, entries);
}

}  // namespace

EngineFile OpenEngineFile(const std::string& path, const TrustRule& rule) {
  // Others may read it, as the loader must, but nobody may write, rename
  // or delete it while it is open.
  File file =
      OwnFile(OpenPath(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  if (!file.valid())
    return ::GetLastError() == ERROR_SHARING_VIOLATION
               ? EngineFile::SharingViolation()
               : EngineFile();
  const HANDLE handle = Native(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return {};
  const bool trusted = TrustedFile(handle, rule);
  return EngineFile(std::move(file), path,
                    Join64(info.nFileSizeHigh, info.nFileSizeLow), trusted,
                    false);
}

// Windows loads a library only by its name.
// The loader changes no rights outside the image it maps.
bool ChangesOnlyItsOwnMemory(const File&) noexcept { return true; }

void* LoadOpenFile(const File&) noexcept { return nullptr; }

// The file cannot change while it is open as it is: loading it by its path
// loads what was checked.
bool MayLoadByPath(const File&, const std::string&) noexcept { return true; }

// ---- Private files ----

namespace {

// A security descriptor that lets the user this process runs as, and
// nobody else, read and write what it is given to; empty when none can be
// made.
LocalMemory MakerAlone() {
  const std::vector<BYTE> user = CurrentUser();
  if (user.empty()) return {};
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(
          reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &sid))
    return {};
  const LocalMemory owned(sid);
  // Protected: nothing is inherited from the directory.
  const std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return {};
  return LocalMemory(descriptor);
}

}  // namespace

Status System::CreatePrivate(const std::string& path, File& made) {
  const LocalMemory descriptor = MakerAlone();
  if (!descriptor.valid()) return LastError("make a DACL for", path);
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor.get(), FALSE};
  // The engine opens it again by its path sharing reading and writing
  // only: this handle may not hold the right to delete it, and lets in the
  // one that does. A reparse point already at the name is the name taken,
  // never followed.
  const HANDLE handle = OpenPath(
      path, GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, &security);
  if (handle == INVALID_HANDLE_VALUE) return LastError("create", path);
  made = OwnFile(handle);
  return {};
}

DirectoryEntry DirectoryEntry::Beside(std::string_view suffix) const {
  return Look(File(), state_->name + std::string(suffix),
              state_->path + std::string(suffix));
}

// ---- Child processes ----

namespace {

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

// A list of attributes for CreateProcess, in storage that outlives it.
struct AttributesTraits {
  using Native = LPPROC_THREAD_ATTRIBUTE_LIST;
  static Native Invalid() { return nullptr; }
  static bool Free(Native list) {
    ::DeleteProcThreadAttributeList(list);
    return true;
  }
};

void AppendHex(std::wstring& text, std::uint64_t value, std::size_t digits) {
  for (std::size_t i = digits; i-- > 0;)
    text += L"0123456789abcdef"[(value >> (4 * i)) & 0xf];
}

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

std::wstring TokenHex(const Guid& token) {
  std::wstring text;
  for (const std::uint8_t byte : token) AppendHex(text, byte, 2);
  return text;
}

// The full path of the running executable, in a form CreateProcessW
// starts it from. The system starts no program from a path past MAX_PATH:
// a long one goes in its short form, when the volume keeps short names,
// and extended-length, since Wine lengthens a drive-letter path back into
// a buffer of MAX_PATH characters, which it then cannot hold. Empty when it
// cannot be had.
std::wstring ApplicationPath() {
  std::wstring exe = ModuleFileName<wchar_t>(::GetModuleFileNameW);
  if (exe.size() < MAX_PATH) return exe;
  std::wstring short_form(exe.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(
      exe.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) return exe;
  short_form.resize(length);
  const std::u16string extended =
      ExtendedLengthForm(std::u16string(short_form.begin(), short_form.end()));
  return std::wstring(extended.begin(), extended.end());
}

// A section holding `handover` and then `engine` and `database`, which the
// child inherits; empty when it cannot be made.
Handle MakeHandover(const Handover& handover, const std::string& engine,
                    const std::string& database) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  const std::size_t size = sizeof handover + engine.size() + database.size();
  Handle section(::CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited,
                                      PAGE_READWRITE, 0,
                                      static_cast<DWORD>(size), nullptr));
  if (!section.valid()) return {};
  const View view(::MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
  if (!view.valid()) return {};
  auto* at = static_cast<char*>(view.get());
  std::memcpy(at, &handover, sizeof handover);
  std::copy(database.begin(), database.end(),
            std::copy(engine.begin(), engine.end(), at + sizeof handover));
  return section;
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

// What is waiting in the pipe, added to `said`; stops reading once it holds
// more than `limit` bytes.
void Drain(HANDLE pipe, std::size_t limit, std::string& said) {
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) ||
        waiting == 0 || said.size() > limit)
      return;
    char piece[256];
    DWORD got = 0;
    if (!::ReadFile(pipe, piece, std::min<DWORD>(waiting, sizeof piece), &got,
                    nullptr) ||
        got == 0)
      return;
    said.append(piece, got);
  }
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

// A child's working directory: made new, for this user alone, at `path`;
// empty when it cannot be made. Its extended-length form.
std::u16string MakeWorkDirectory(const std::string& path) {
  const LocalMemory descriptor = MakerAlone();
  if (!descriptor.valid()) return {};
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor.get(), FALSE};
  std::u16string made = WidePath(path);
  if (!::CreateDirectoryW(Wide(made), &security)) made.clear();
  return made;
}

// The form of the directory `extended` that a process may be started in:
// the system takes no current directory of MAX_PATH characters or more
// (counting the separator it adds), so a longer one is given by its short
// (8.3) name, where the volume keeps short names. Empty when neither fits.
std::wstring CurrentDirectoryForm(const std::u16string& extended) {
  // The extended-length prefix off again: "\\?\UNC\" stands for "\\".
  const auto plain = [](std::wstring path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (path.starts_with(L"\\\\?\\")) return path.substr(4);
    return path;
  };
  const auto fits = [](const std::wstring& path) {
    return path.size() + 2 <= MAX_PATH;
  };
  std::wstring full = plain(std::wstring(extended.begin(), extended.end()));
  if (fits(full)) return full;
  std::wstring short_form(extended.size() + 1, L'\0');
  const DWORD length = ::GetShortPathNameW(
      Wide(extended), short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) return {};
  short_form.resize(length);
  short_form = plain(std::move(short_form));
  return fits(short_form) ? short_form : std::wstring();
}

// Removes what `path` (extended-length form) names, where nobody but this
// user could put anything: a file or reparse point as itself, never what
// it leads to (Wine deletes the name); a directory once what is in it is
// gone, `depth` levels down at most. A file marked read-only is no
// exception. A directory is listed through the handle that removes it:
// another open of it, as FindFirstFile makes, would have to share deletion.
void RemoveWhatIsLeft(const std::u16string& path, int depth) {
  const File entry = OwnFile(::CreateFileW(
      Wide(path),
      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
          FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr));
  FILE_BASIC_INFO basic;
  if (!entry.valid() || !::GetFileInformationByHandleEx(
                            Native(entry), FileBasicInfo, &basic, sizeof basic))
    return;
  const DWORD attributes = basic.FileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (depth == 0) return;
    std::vector<std::u16string> names;
    std::vector<std::uint8_t> listed(std::size_t{8} * 1024);  // as new aligns
    for (FILE_INFO_BY_HANDLE_CLASS next = FileFullDirectoryRestartInfo;
         ::GetFileInformationByHandleEx(Native(entry), next, listed.data(),
                                        static_cast<DWORD>(listed.size()));
         next = FileFullDirectoryInfo) {
      for (std::size_t at = 0;;) {
        const auto* info =
            reinterpret_cast<const FILE_FULL_DIR_INFO*>(listed.data() + at);
        const std::u16string_view name(
            reinterpret_cast<const char16_t*>(info->FileName),
            info->FileNameLength / sizeof(char16_t));
        if (name != u"." && name != u"..") names.emplace_back(name);
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
    }
    for (const std::u16string& name : names) {
      std::u16string inside = path;
      inside += u'\\';
      inside += name;
      RemoveWhatIsLeft(inside, depth - 1);
    }
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO writable = {};  // times of zero stay as they are
    writable.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0)
      writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(Native(entry), FileBasicInfo, &writable,
                                 sizeof writable);
  }
  Dispose(entry);
}

}  // namespace

struct ChildProcess::State {
  System* system = nullptr;  // its maker, which waits for it to end
  Handle job;  // the child and all it starts; ends them when closed
  Handle process;
  Handle started;  // set by the child once it runs
  Handle said;     // the reading end of the child's output
  std::chrono::milliseconds time{};
  std::chrono::steady_clock::time_point start_by;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool finished = false;  // EndAll has run
  bool all_ended = false;
  std::u16string workdir;  // the child's, extended-length; empty once gone

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also when no child was started in it.
  ~State() { RemoveWorkDirectory(); }

  // Takes away the child's working directory and whatever is left in it.
  void RemoveWorkDirectory() noexcept {
    // Deeper than any trial needs, shallow enough for the stack.
    constexpr int kDepth = 64;
    try {
      if (!workdir.empty()) RemoveWhatIsLeft(workdir, kDepth);
    } catch (const std::bad_alloc&) {
      // What could not be looked at stays; so would anything held open.
    }
    workdir.clear();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (state_) EndAll();
}

std::optional<ChildProcess> StartChild(System& system, ChildWork,
                                       const EngineFile& file,
                                       const std::string& database,
                                       const std::string& workdir,
                                       std::chrono::milliseconds time,
                                       std::chrono::milliseconds lifetime) {
  const std::wstring application = ApplicationPath();
  const std::string& engine = file.path();
  // Far more than any path: the sizes fit the handover's fields.
  constexpr std::size_t kLongest = 1 << 20;
  if (application.empty() || engine.size() > kLongest ||
      database.size() > kLongest || time.count() < 0 || lifetime.count() < 0 ||
      lifetime > std::chrono::hours(24))
    return std::nullopt;
  auto state = std::make_unique<ChildProcess::State>();
  state->system = &system;
  state->time = time;

  // Whatever the child starts ends with it, even when this process is
  // killed; a child that could escape so is never started.
  state->job = Handle(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
      JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!state->job.valid() ||
      !::SetInformationJobObject(state->job.get(),
                                 JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    return std::nullopt;

  // It works in a directory of its own, so that nothing it makes by a
  // relative name lands among anybody's files; it goes once the child has.
  state->workdir = MakeWorkDirectory(workdir);
  if (state->workdir.empty()) return std::nullopt;
  const std::wstring current_directory = CurrentDirectoryForm(state->workdir);
  if (current_directory.empty()) return std::nullopt;

  // Its standard output and error lead to a pipe that only this process
  // reads, its input to nothing.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherited, 64 * 1024))
    return std::nullopt;
  state->said = Handle(read_end);
  const Handle writer(write_end);
  const File nothing = OwnFile(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr));
  state->started = Handle(::CreateEventW(&inherited, TRUE, FALSE, nullptr));
  // For the child to wait for: it ends itself once this process is gone.
  HANDLE parent = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(),
                    ::GetCurrentProcess(), &parent, SYNCHRONIZE, TRUE, 0);
  const Handle parent_handle(parent);
  Handover handover = {};
  try {
    handover.token = system.NewGuid();
  } catch (const runtime::ProgramError&) {
    return std::nullopt;
  }
  handover.started = reinterpret_cast<std::uintptr_t>(state->started.get());
  handover.parent = reinterpret_cast<std::uintptr_t>(parent_handle.get());
  handover.milliseconds = static_cast<std::uint32_t>(lifetime.count());
  handover.engine_bytes = static_cast<std::uint32_t>(engine.size());
  handover.database_bytes = static_cast<std::uint32_t>(database.size());
  const Handle section = MakeHandover(handover, engine, database);
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0) ||
      !nothing.valid() || !state->started.valid() || !parent_handle.valid() ||
      !section.valid())
    return std::nullopt;

  // These handles and no others, whatever else this process lets inherit.
  HANDLE handles[] = {Native(nothing), writer.get(), state->started.get(),
                      parent_handle.get(), section.get()};
  // In the job from the moment it exists. CreateProcess makes the child's
  // first thread suspended and resumes it just before it returns; a run
  // killed in between, or before it had assigned the child to its job,
  // left the child suspended for good, outside any job. A system that
  // cannot do so (before Windows 10) starts no child.
  HANDLE jobs[] = {state->job.get()};
  SIZE_T bytes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 2, 0, &bytes);
  std::vector<std::uint8_t> storage(bytes);
  auto* const list =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (bytes == 0 || !::InitializeProcThreadAttributeList(list, 2, 0, &bytes))
    return std::nullopt;
  const Scoped<AttributesTraits> attributes(list);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, sizeof handles, nullptr, nullptr) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST,
                                   jobs, sizeof jobs, nullptr, nullptr))
    return std::nullopt;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = Native(nothing);
  startup.StartupInfo.hStdOutput = writer.get();
  startup.StartupInfo.hStdError = writer.get();
  startup.lpAttributeList = list;

  std::wstring command = L"\"" + application + L"\"";
  command += kMark;
  AppendHex(command, reinterpret_cast<std::uintptr_t>(section.get()),
            kHandleDigits);
  command += L':';
  command += TokenHex(handover.token);
  PROCESS_INFORMATION created = {};
  if (!::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr,
                        TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, current_directory.c_str(),
                        &startup.StartupInfo, &created))
    return std::nullopt;
  state->process = Handle(created.hProcess);
  const Handle thread(created.hThread);
  state->start_by = std::chrono::steady_clock::now() + kStartLimit;
  return ChildProcess(std::move(state));
}

std::optional<unsigned long> ChildProcess::Wait(std::size_t limit,
                                                std::string& said) {
  State& state = *state_;
  for (;;) {
    Drain(state.said.get(), limit, said);
    // Once it has ended, what it wrote before is all in the pipe; whatever
    // it started may hold the pipe open for longer.
    if (::WaitForSingleObject(state.process.get(), 0) == WAIT_OBJECT_0) {
      Drain(state.said.get(), limit, said);
      DWORD status = 0;
      if (!::GetExitCodeProcess(state.process.get(), &status))
        return std::nullopt;
      return status;
    }
    if (said.size() > limit) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!state.deadline &&
        ::WaitForSingleObject(state.started.get(), 0) == WAIT_OBJECT_0)
      state.deadline = now + state.time;
    const auto until = state.deadline.value_or(state.start_by);
    if (now >= until) return std::nullopt;
    // A pipe cannot be waited for: it is looked at every few milliseconds.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const HANDLE events[] = {state.process.get(), state.started.get()};
    ::WaitForMultipleObjects(state.deadline ? 1 : 2, events, FALSE,
                             static_cast<DWORD>(std::min<long long>(left, 5)));
  }
}

bool ChildProcess::EndAll() noexcept {
  State& state = *state_;
  if (state.finished) return state.all_ended;
  state.finished = true;
  bool all_ended = ::TerminateJobObject(state.job.get(), 1) != 0;
  // Should it not be in the job after all.
  ::TerminateProcess(state.process.get(), 1);
  const auto limit = std::chrono::milliseconds(kWaitLimit);
  all_ended = ::WaitForSingleObject(state.process.get(),
                                    static_cast<DWORD>(limit.count())) ==
                  WAIT_OBJECT_0 &&
              all_ended;
  // The job counts what it still holds: whatever the child started.
  bool counted = true;
  const bool emptied = RetryWhile(*state.system, [&] {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts = {};
    counted = ::QueryInformationJobObject(state.job.get(),
                                          JobObjectBasicAccountingInformation,
                                          &counts, sizeof counts, nullptr) != 0;
    return counted && counts.ActiveProcesses > 0;
  });
  state.all_ended = all_ended && emptied && counted;
  // Nothing the child made outlives the trial, whatever the verdict.
  state.RemoveWorkDirectory();
  return state.all_ended;
}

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

namespace {
WSADATA socket_layer;  // filled by the start call; nothing reads it
}  // namespace

void StartSockets() noexcept { ::WSAStartup(0x0101, &socket_layer); }
void StopSockets() noexcept { ::WSACleanup(); }

}  // namespace platform
