// Windows: paths, file primitives and mapped files.
#include <windows.h>
// These need windows.h first.
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/win32_path.h"
#include "platform/windows/internal.h"

namespace platform {

HANDLE AsHandle(std::intptr_t native) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(native);
}

File OwnFile(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE
             ? File()
             : File(reinterpret_cast<std::intptr_t>(handle));
}

namespace {

// A directory search, INVALID_HANDLE_VALUE for none.
struct SearchTraits {
  using Native = HANDLE;
  static Native Invalid() { return INVALID_HANDLE_VALUE; }
  static bool Free(Native search) { return ::FindClose(search) != 0; }
};

using Search = Scoped<SearchTraits>;

// The ANSI file calls fail from MAX_PATH characters on (CreateDirectoryA
// from MAX_PATH - 12), even with the "\\?\" prefix; only the wide calls
// take longer paths, in their extended-length form. A narrow path has at
// least as many bytes as its UTF-16 form has units, so counting bytes errs
// on the safe side.
constexpr std::size_t kAnsiPathBytes = MAX_PATH - 12;

}  // namespace

bool FitsAnsiCalls(std::string_view path) {
  return path.size() < kAnsiPathBytes;
}

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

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

namespace {

DWORD Attributes(const std::string& path) {
  return FitsAnsiCalls(path) ? ::GetFileAttributesA(path.c_str())
                             : ::GetFileAttributesW(Wide(WidePath(path)));
}

}  // namespace

HANDLE OpenPath(const std::string& path, DWORD access, DWORD share,
                DWORD disposition, DWORD flags, SECURITY_ATTRIBUTES* security) {
  return FitsAnsiCalls(path)
             ? ::CreateFileA(path.c_str(), access, share, security, disposition,
                             flags, nullptr)
             : ::CreateFileW(Wide(WidePath(path)), access, share, security,
                             disposition, flags, nullptr);
}

namespace {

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

}  // namespace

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

std::uint64_t Join64(DWORD high, DWORD low) {
  return (std::uint64_t{high} << 32) | low;
}

std::int64_t SinceUnixEpoch(const FILETIME& time) {
  constexpr std::int64_t k1601To1970 = 116'444'736'000'000'000;
  const auto ticks = static_cast<std::int64_t>(
      Join64(time.dwHighDateTime, time.dwLowDateTime));
  return (ticks - k1601To1970) * 100;
}

bool FileTraits::Free(Native native) {
  return ::CloseHandle(AsHandle(native)) != 0;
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

// Windows makes a directory's entries durable with the files themselves.
Status System::SyncDirectory(const std::string&) { return {}; }

Status System::Remove(const std::string& path) {
  if (DeletePath(path)) return {};
  return LastError("remove", path);
}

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

}  // namespace platform
