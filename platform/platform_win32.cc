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
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/system.h"
#include "platform/trust.h"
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

// A copy of the process's environment.
struct EnvironmentTraits {
  using Native = wchar_t*;
  static Native Invalid() { return nullptr; }
  static bool Free(Native block) {
    return ::FreeEnvironmentStringsW(block) != 0;
  }
};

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

// `path` for the wide calls: made full first, because the extended-length
// form turns the system's own completion off. Narrow text is UTF-8 where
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
                DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return FitsAnsiCalls(path)
             ? ::CreateFileA(path.c_str(), access, share, nullptr, disposition,
                             flags, nullptr)
             : ::CreateFileW(Wide(WidePath(path)), access, share, nullptr,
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

bool WriteAll(HANDLE file, std::span<const Bytes> pieces) {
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

bool WriteAll(HANDLE file, std::string_view bytes) {
  const Bytes piece(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    bytes.size());
  return WriteAll(file, std::span(&piece, 1));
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

}  // namespace

// ---- The calls under the shared code ----

std::string sys::ReadExecutablePath() {
  return ModuleFileName<char>(::GetModuleFileNameA);
}

std::string_view sys::CurrentDirectoryPrefix() { return ".\\"; }

void* sys::OpenLibrary(const std::string& path) noexcept {
  return FitsAnsiCalls(path) ? ::LoadLibraryA(path.c_str())
                             : ::LoadLibraryW(Wide(WidePath(path)));
}

void* sys::FindSymbol(void* library, const char* name) noexcept {
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string sys::ErrorText(int code) {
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

Status sys::WriteStandardOutput(std::string_view bytes) {
  if (WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), bytes)) return {};
  return Status(Status::Kind::kFailed, "write", "standard output",
                static_cast<int>(::GetLastError()));
}

void sys::Sleep(std::chrono::milliseconds time) {
  ::Sleep(static_cast<DWORD>(time.count()));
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
        WriteAll(stderr_handle, WideToCodePage(NarrowToWide(bytes), console));
        return;
      } catch (const std::bad_alloc&) {
        // Out of memory: the bytes as they are rather than nothing.
      }
    }
  }
  WriteAll(stderr_handle, bytes);
}

void ReportToStdout(std::string_view bytes) noexcept {
  WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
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

Guid NewGuid() {
  GUID guid;
  const HRESULT result = ::CoCreateGuid(&guid);
  if (FAILED(result))
    throw ProgramError("Random source error",
                       "CoCreateGuid: " + sys::ErrorText(result), nullptr);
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

namespace files {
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

Status Files::CreateNew(const std::string& path, File& made) {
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
Status Files::CreateUnnamed(const std::string& dir, File&) {
  return Status(Status::Kind::kUnsupported, "create unnamed in", dir,
                ERROR_NOT_SUPPORTED);
}

Status Files::WriteAll(const File& file, std::span<const Bytes> pieces) {
  if (platform::WriteAll(Native(file), pieces)) return {};
  return LastError("write", "");
}

// No umask: what a file is made with never keeps its maker out.
std::optional<std::uint32_t> Files::OpenToItsMaker(const File&) {
  return std::nullopt;
}
Status Files::SetMode(const File&, std::uint32_t) { return {}; }

Status Files::Sync(const File& file) {
  if (::FlushFileBuffers(Native(file))) return {};
  return LastError("sync", "");
}

Status Files::LinkUnnamed(const File&, const std::string& target) {
  return Status(Status::Kind::kUnsupported, "link",
                Status::MovePaths("unnamed file", target), ERROR_NOT_SUPPORTED);
}

Status Files::MoveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces anything, on
  // every filesystem Windows has.
  if (MovePath(from, to, MOVEFILE_WRITE_THROUGH)) return {};
  return MoveError(from, to);
}

Status Files::MoveReplacing(const std::string& from, const std::string& to) {
  if (MovePath(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  return MoveError(from, to);
}

// MoveNoReplace works on every filesystem Windows has, so publishing never
// needs to take turns.
Status Files::LockDirectory(const std::string& dir, File&) {
  return Status(Status::Kind::kUnsupported, "lock directory", dir,
                ERROR_NOT_SUPPORTED);
}

bool Files::EntryExists(const std::string& path) {
  return Attributes(path) != INVALID_FILE_ATTRIBUTES ||
         ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::vector<std::string> Files::ListDirectory(const std::string& dir) {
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

bool Files::RemoveIfAbandoned(const std::string& dir, const std::string& name,
                              const ContentCheck& ours) {
  // Opening without any sharing fails while its maker, or anyone, holds it
  // open, and so while anyone holds a lock on it; a reparse point is
  // opened as itself, never followed.
  const File file =
      OwnFile(OpenPath(dir + name, DELETE | GENERIC_READ, 0, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT));
  BY_HANDLE_FILE_INFORMATION info;
  // With another name, someone may be using it by that name.
  if (!file.valid() || !::GetFileInformationByHandle(Native(file), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      info.nNumberOfLinks != 1)
    return false;
  const std::uint64_t size =
      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const auto read = [&file](std::uint64_t offset, std::span<std::uint8_t> out) {
    return ReadFully(file, offset, out);
  };
  if (!ours(size, read)) return false;
  FILE_DISPOSITION_INFO dispose = {TRUE};
  return ::SetFileInformationByHandle(Native(file), FileDispositionInfo,
                                      &dispose, sizeof dispose);
}

// Windows makes a directory's entries durable with the files themselves.
Status Files::SyncDirectory(const std::string&) { return {}; }

Status Files::Remove(const std::string& path) {
  if (DeletePath(path)) return {};
  return LastError("remove", path);
}

}  // namespace files

// ---- The engine library file ----

namespace {

// The identities the trust rule names, looked up once.
class Principals {
 public:
  Principals() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      const Handle owned(token);
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      user_.resize(size);
      if (size == 0 ||
          !::GetTokenInformation(token, TokenUser, user_.data(), size, &size))
        user_.clear();
    }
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
bool TrustedFile(HANDLE file) {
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
  if (dacl == nullptr) return TrustWindowsFile(owner_is, std::nullopt);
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
  return TrustWindowsFile(owner_is, entries);
}

}  // namespace

EngineFile EngineFile::Open(const std::string& path) {
  // Others may read it, as the loader must, but nobody may write, rename
  // or delete it while it is open.
  // A run that has just published the file may still hold it open for
  // writing for a moment: wait for it to let go, but not for ever.
  File file;
  sys::RetryWhile([&] {
    const HANDLE handle =
        OpenPath(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (handle != INVALID_HANDLE_VALUE) {
      file = OwnFile(handle);
      return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  });
  EngineFile engine;
  if (!file.valid()) return engine;
  const HANDLE handle = Native(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return engine;
  engine.file_ = std::move(file);
  engine.path_ = path;
  engine.size_ = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  engine.trusted_ = TrustedFile(handle);
  return engine;
}

// Windows loads a library only by its name.
void* sys::LoadOpenFile(const File&) noexcept { return nullptr; }

// The file cannot change while it is open as it is: loading it by its path
// loads what was checked.
bool sys::MayLoadByPath(const File&, const std::string&) noexcept {
  return true;
}

const void* sys::MapForReading(const File& file, std::size_t) {
  // Nobody can write or shorten the file while it is open as the engine
  // file is. The view keeps what it maps once the mapping's handle is closed.
  const Handle mapping(::CreateFileMappingW(Native(file), nullptr,
                                            PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return nullptr;
  return ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
}

void sys::Unmap(const void* at, std::size_t) { ::UnmapViewOfFile(at); }

// ---- Trial loads ----

namespace {

// The mark of a process started only to try an engine file: the file's
// path, in the child's environment alone. Arguments would not do: the
// program ignores its own, whatever a user passes.
constexpr wchar_t kTrialVariable[] = L"KESTREL_ENGINE_TRIAL";
// Where the trial makes its databases: a directory that the run made for it.
constexpr wchar_t kScratchVariable[] = L"KESTREL_ENGINE_TRIAL_SCRATCH";

// Whatever the file does, a crash in the child ends it at once and
// quietly: no debugger starts, and nothing is shown.
LONG WINAPI EndQuietly(EXCEPTION_POINTERS*) {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The full path of the running executable, as the system knows it.
std::wstring ExecutablePathWide() {
  return ModuleFileName<wchar_t>(::GetModuleFileNameW);
}

// A copy of this process's environment with each of `marks` (name, value)
// set, as CreateProcessW takes it: strings ordered by name, an empty one
// last.
std::wstring EnvironmentWith(
    std::initializer_list<std::pair<std::wstring_view, std::wstring>> marks) {
  std::vector<std::wstring> entries;
  if (const Scoped<EnvironmentTraits> block(::GetEnvironmentStringsW());
      block.valid()) {
    for (const wchar_t* at = block.get(); *at != L'\0';
         at += std::wcslen(at) + 1) {
      const std::wstring_view entry = at;
      // An old value of a mark goes; "=C:" and the like start with "=".
      const bool same = std::any_of(marks.begin(), marks.end(), [&](auto& m) {
        const std::wstring_view wanted = m.first;
        return entry.size() > wanted.size() && entry[wanted.size()] == L'=' &&
               ::CompareStringOrdinal(
                   entry.data(), static_cast<int>(wanted.size()), wanted.data(),
                   static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
      });
      if (!same) entries.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : marks) {
    std::wstring mark = std::wstring(name) + L"=" + value;
    // Where it belongs among the names, leaving the others as they were.
    auto place = entries.begin();
    while (place != entries.end() &&
           ((*place)[0] == L'=' ||
            ::CompareStringOrdinal(place->c_str(), -1, mark.c_str(), -1,
                                   TRUE) != CSTR_GREATER_THAN))
      ++place;
    entries.insert(place, std::move(mark));
  }
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// What is waiting in the pipe, added to `said`; stops reading once more has
// come than a passed trial says.
void Drain(HANDLE pipe, std::string& said) {
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) ||
        waiting == 0 || sys::SaidTooMuch(said))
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
// Run in the trial's child alone, where a damaged table can only fail it.
bool ImportsExist(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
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
             reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + names);
         thunk->u1.AddressOfData != 0; ++thunk) {
      const char* function =
          IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal)
              ? MAKEINTRESOURCEA(IMAGE_ORDINAL64(thunk->u1.Ordinal))
              : reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
                    base + thunk->u1.AddressOfData)
                    ->Name;
      if (::GetProcAddress(from, function) == nullptr) return false;
    }
  }
  return true;
}

// A fresh directory for the trial's databases in the user's temporary
// directory; empty when none can be made.
std::wstring MakeScratch() {
  std::wstring base(MAX_PATH + 1, L'\0');
  const DWORD length =
      ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (length == 0 || length >= base.size()) return {};
  base.resize(length);
  for (int attempt = 0; attempt < 16; ++attempt) {
    Guid random;
    try {
      random = NewGuid();
    } catch (const ProgramError&) {
      return {};
    }
    std::wstring name = base + L"kestrel-trial-";
    for (int i = 0; i < 6; ++i) name += L"0123456789abcdef"[random[i] % 16];
    if (::CreateDirectoryW(name.c_str(), nullptr)) return name;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

// Removes what the trial left in its scratch directory, and the directory.
void RemoveScratch(const std::wstring& scratch) {
  if (scratch.empty()) return;
  {  // the search lets go of the directory before it is removed
    WIN32_FIND_DATAW found;
    const Search search(::FindFirstFileW((scratch + L"\\*").c_str(), &found));
    if (search.valid()) {
      do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          ::DeleteFileW((scratch + L"\\" + found.cFileName).c_str());
      } while (::FindNextFileW(search.get(), &found));
    }
  }
  ::RemoveDirectoryW(scratch.c_str());
}

// The trial in a child run of the executable, with `scratch` for its
// databases.
bool PassesTrialIn(const EngineFile& file, const std::wstring& scratch) {
  const std::wstring exe = ExecutablePathWide();
  if (exe.empty()) return false;
  // The child's standard output and error lead to a pipe that only this
  // process reads, its input to nothing.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherited, 64 * 1024)) return false;
  const Handle reader(read_end);
  Handle writer(write_end);
  if (!::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0))
    return false;
  const File nothing = OwnFile(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr));
  if (!nothing.valid()) return false;

  // Whatever the child starts is ended with it.
  const Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                              &limits, sizeof limits);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = Native(nothing);
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  // Where the system takes no longer path to start a program, the short
  // form of a long one, when the volume keeps short names.
  std::wstring application = exe;
  if (exe.size() >= MAX_PATH) {
    std::wstring short_form(exe.size() + 1, L'\0');
    const DWORD length = ::GetShortPathNameW(
        exe.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
    if (length > 0 && length < short_form.size()) {
      short_form.resize(length);
      application = std::move(short_form);
    }
  }
  std::wstring command = L"\"" + application + L"\"";
  const std::u16string path = NarrowToWide(file.path());
  std::wstring environment =
      EnvironmentWith({{kTrialVariable, std::wstring(path.begin(), path.end())},
                       {kScratchVariable, scratch}});
  // Suspended, to be in the job before it runs anything.
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(
          application.c_str(), command.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
          environment.data(), nullptr, &startup, &started))
    return false;
  const Handle process(started.hProcess);
  const Handle thread(started.hThread);
  writer.Close();
  const bool in_job =
      job.valid() && ::AssignProcessToJobObject(job.get(), process.get());
  const auto end_it = [&] {
    if (in_job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 1000);
  };
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    end_it();
    return false;
  }

  const ULONGLONG deadline = ::GetTickCount64() + kTrialMilliseconds;
  std::string said;
  for (;;) {
    Drain(reader.get(), said);
    const ULONGLONG now = ::GetTickCount64();
    if (sys::SaidTooMuch(said) || now >= deadline) {
      end_it();
      return false;
    }
    const DWORD waited = ::WaitForSingleObject(
        process.get(),
        static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 5)));
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) {
      end_it();
      return false;
    }
  }
  Drain(reader.get(), said);
  DWORD status = 1;
  const bool ended = ::GetExitCodeProcess(process.get(), &status);
  // Anything the child left running goes with the job.
  if (in_job) ::TerminateJobObject(job.get(), 1);
  return sys::TrialPassed(ended, status, said);
}

// The value of the environment variable `name`; nullopt when it is not set.
std::optional<std::wstring> Variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

}  // namespace

bool PassesTrial(const EngineFile& file, EngineTrial) {
  if (!file.trusted()) return false;
  const std::wstring scratch = MakeScratch();
  const bool passed = PassesTrialIn(file, scratch);
  RemoveScratch(scratch);
  return passed;
}

std::optional<int> RunAsTrialChild(EngineTrial trial) {
  const std::optional<std::wstring> path = Variable(kTrialVariable);
  if (!path) return std::nullopt;
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(EndQuietly);
  // The file is opened anew and must pass the trust rule here too: a mark
  // set by hand never loads a file that a run would not.
  const EngineFile file = EngineFile::Open(
      WideToNarrow(std::u16string(path->begin(), path->end())));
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
  // The engine takes its paths in UTF-8 whatever the code page.
  const std::wstring scratch = Variable(kScratchVariable).value_or(L"");
  if (!trial(file,
             WideToCodePage(std::u16string(scratch.begin(), scratch.end()),
                            kCodePageUtf8)))
    return 1;
  return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), sys::kTrialPassed) ? 0 : 1;
}

namespace {
WSADATA socket_layer;  // filled by the start call; nothing reads it
}  // namespace

void StartSockets() noexcept { ::WSAStartup(0x0101, &socket_layer); }
void StopSockets() noexcept { ::WSACleanup(); }

}  // namespace platform
