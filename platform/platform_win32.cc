// Windows implementation of the platform layer.
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <objbase.h>
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/pe_check.h"
#include "platform/platform.h"
#include "platform/trust.h"
#include "platform/win32_path.h"

namespace platform {
namespace {

// Owns one kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
  }
  // Closes now and says whether the close succeeded.
  bool Close() {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    return handle == INVALID_HANDLE_VALUE || handle == nullptr ||
           ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

std::string ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "";
  ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' ||
                              message.back() == '\n' || message.back() == '.'))
    message.pop_back();
  return message + " (error " + std::to_string(error) + ")";
}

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
    const HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do visit(std::string(found.cFileName));
    while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return;
  }
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(Wide(WidePath(pattern)), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do visit(WideToNarrow(reinterpret_cast<const char16_t*>(found.cFileName)));
  while (::FindNextFileW(search, &found));
  ::FindClose(search);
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

[[noreturn]] __attribute__((noinline)) void ThrowStdoutError(DWORD error) {
  throw ProgramError("I/O error",
                     "write to standard output: " + ErrorText(error),
                     __builtin_return_address(0));
}

}  // namespace

void MarkConsoleProgram() {
  // Failures are reported on the standard streams, never in a dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
}

std::string ExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameA(nullptr, path.data(),
                                              static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // the name was cut: try larger
  }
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

void WriteStdout(std::string_view bytes) {
  if (!WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), bytes))
    ThrowStdoutError(::GetLastError());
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

namespace files {
namespace {

HANDLE Native(const File& file) {
  // The owner keeps the handle as a number.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(file.native());
}

File Own(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE
             ? File()
             : File(reinterpret_cast<std::intptr_t>(handle));
}

bool IsExistsError(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

}  // namespace

bool File::Close() {
  const std::intptr_t native = std::exchange(native_, kNone);
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return native == kNone || ::CloseHandle(reinterpret_cast<HANDLE>(native));
}

File CreateNew(const std::string& path, Made& made) {
  // Shared so that the engine can open it and it can be renamed while
  // open; while any handle is open, nobody can open it without sharing,
  // which is what RemoveIfAbandoned needs to remove it.
  File file = Own(OpenPath(
      path, GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_NEW));
  if (file.valid()) {
    made = Made::kMade;
  } else {
    made = IsExistsError(::GetLastError()) ? Made::kExists : Made::kFailed;
  }
  return file;
}

// Windows has no files without a name.
File CreateUnnamed(const std::string&) { return {}; }

bool WriteAll(const File& file, std::span<const Bytes> pieces) {
  return platform::WriteAll(Native(file), pieces);
}

bool Sync(const File& file) { return ::FlushFileBuffers(Native(file)); }

Moved LinkUnnamed(const File&, const std::string&) {
  return Moved::kUnsupported;
}

Moved MoveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces anything, on
  // every filesystem Windows has.
  if (MovePath(from, to, MOVEFILE_WRITE_THROUGH)) return Moved::kMoved;
  return IsExistsError(::GetLastError()) ? Moved::kTaken : Moved::kFailed;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  return MovePath(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// MoveNoReplace works on every filesystem Windows has, so publishing never
// needs to take turns.
File LockDirectory(const std::string&) { return {}; }

bool EntryExists(const std::string& path) {
  return Attributes(path) != INVALID_FILE_ATTRIBUTES ||
         ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  ForEachMatch(dir + "*", [&](std::string name) {
    if (name != "." && name != "..") names.push_back(std::move(name));
  });
  return names;
}

bool RemoveIfAbandoned(const std::string& dir, const std::string& name,
                       const HeadCheck& ours) {
  // Opening without any sharing fails while its maker, or anyone, holds it
  // open; a reparse point is opened as itself, never followed.
  const File file = Own(OpenPath(dir + name, DELETE | GENERIC_READ, 0,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.valid() || !::GetFileInformationByHandle(Native(file), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  std::array<std::uint8_t, kHeadSize> head{};
  DWORD got = 0;
  if (!::ReadFile(Native(file), head.data(), head.size(), &got, nullptr) ||
      !ours(std::span(head).first(got)))
    return false;
  FILE_DISPOSITION_INFO dispose = {TRUE};
  return ::SetFileInformationByHandle(Native(file), FileDispositionInfo,
                                      &dispose, sizeof dispose);
}

// Windows makes a directory's entries durable with the files themselves.
void SyncDirectory(const std::string&) {}

void Remove(const std::string& path) noexcept { DeletePath(path); }

}  // namespace files

// ---- The engine library file ----

namespace {

// The identities the trust rule names, looked up once.
class Principals {
 public:
  Principals() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      user_.resize(size);
      if (size == 0 ||
          !::GetTokenInformation(token, TokenUser, user_.data(), size, &size))
        user_.clear();
      ::CloseHandle(token);
    }
    PSID sid = nullptr;
    if (::ConvertStringSidToSidA(kTrustedInstaller, &sid)) {
      trusted_installer_ = Copy(sid);
      ::LocalFree(sid);
    }
    std::string exe = ExecutablePath();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!exe.empty() &&
        ::GetNamedSecurityInfoA(exe.data(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                nullptr, nullptr, &descriptor) == ERROR_SUCCESS)
      executable_owner_ = Copy(owner);
    ::LocalFree(descriptor);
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
  const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> release(descriptor,
                                                          ::LocalFree);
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

// Fills `out` from `file` at `offset`, leaving its file pointer alone.
bool ReadAt(std::intptr_t file, std::uint64_t offset,
            std::span<std::uint8_t> out) {
  while (!out.empty()) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto want =
        static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    DWORD got = 0;
    // The owner keeps the handle as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), out.data(), want, &got,
                    &at) ||
        got == 0)
      return false;
    out = out.subspan(got);
    offset += got;
  }
  return true;
}

}  // namespace

EngineFile EngineFile::Open(const std::string& path) {
  // Others may read it, as the loader must, but nobody may write, rename
  // or delete it while it is open.
  // A run that has just published the file may still hold it open for
  // writing for a moment: wait for it to let go, but not for ever.
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    handle = OpenPath(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (handle != INVALID_HANDLE_VALUE ||
        ::GetLastError() != ERROR_SHARING_VIOLATION)
      break;
    ::Sleep(20);
  }
  EngineFile engine;
  if (handle == INVALID_HANDLE_VALUE) return engine;
  files::File file(reinterpret_cast<std::intptr_t>(handle));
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

// The loader checks the headers of a DLL as it maps it, but then follows
// the addresses in its tables (exports, imports, relocations, TLS) without
// checking them: one outside the image faults inside the loader, or hangs
// the process. They are checked first, through the open file.
bool EngineFile::Loadable() const {
  if (!open()) return false;
  const std::intptr_t file = file_.native();
  return CheckPeImage(
             size_, [file](std::uint64_t offset, std::span<std::uint8_t> out) {
               return ReadAt(file, offset, out);
             }) == PeFault::kNone;
}

Library EngineFile::Load() const noexcept {
  // The file cannot change while it is open as it is: loading it by its
  // path loads what was checked.
  if (!open() || !trusted_) return {};
  return Library::Load(path_);
}

bool EngineFile::ReadFromEnd(std::size_t from_end,
                             std::span<std::uint8_t> out) const {
  if (!open() || !trusted_ || size_ < from_end || out.size() > from_end)
    return false;
  return ReadAt(file_.native(), size_ - from_end, out);
}

Library Library::Load(const std::string& path) noexcept {
  // A name without a directory would make the loader search for it; only
  // this very file may be loaded.
  const std::string exact = DirectoryLength(path) == 0 ? ".\\" + path : path;
  return Library(FitsAnsiCalls(exact) ? ::LoadLibraryA(exact.c_str())
                                      : ::LoadLibraryW(Wide(WidePath(exact))));
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* Library::Symbol(const char* name) const noexcept {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

namespace {
WSADATA socket_layer;  // filled by the start call; nothing reads it
}  // namespace

void StartSockets() noexcept { ::WSAStartup(0x0101, &socket_layer); }
void StopSockets() noexcept { ::WSACleanup(); }

}  // namespace platform
