// Windows: entries of a directory, looked at by path, locked and removed
// through handles that must lead to the file looked at.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/windows/internal.h"

namespace platform {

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

}  // namespace

bool Dispose(const File& entry) {
  FILE_DISPOSITION_INFO dispose = {TRUE};
  return ::SetFileInformationByHandle(Native(entry), FileDispositionInfo,
                                      &dispose, sizeof dispose);
}

namespace {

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

DirectoryEntry DirectoryEntry::Beside(std::string_view suffix) const {
  return Look(File(), state_->name + std::string(suffix),
              state_->path + std::string(suffix));
}

}  // namespace platform
