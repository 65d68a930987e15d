// Linux: entries of a directory, looked at through the directory's descriptor,
// locked and removed only while their names lead to them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Removes `name` from the directory `at` while it still links the file
// `inode` of `device`, which is closed by then: a file system in user space
// (FUSE) keeps a file removed while open under a hidden name, for good
// should the power go then. The inode cannot be another file's while a
// name still links it.
bool RemoveIfStill(int at, const std::string& name, dev_t device, ino_t inode,
                   int flags) {
  struct stat named {};
  return ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == device && named.st_ino == inode &&
         ::unlinkat(at, name.c_str(), flags) == 0;
}

// Locks the open file whole, with flock and an OFD read lock, and tells
// whether nobody else holds a lock of any kind on it (CreateNew's advisory
// lock, the engine's lock bytes). Held, they keep anyone from starting to
// write it meanwhile.
bool LockWhole(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of any file there can be
  if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) return false;
  // A read lock of another shares with ours: ask whether any is there.
  whole.l_type = F_WRLCK;
  return ::fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type == F_UNLCK;
}

EntryFacts FactsOf(const struct stat& info) {
  using Kind = EntryFacts::Kind;
  return {.kind = S_ISREG(info.st_mode)   ? Kind::kFile
                  : S_ISDIR(info.st_mode) ? Kind::kDirectory
                                          : Kind::kOther,
          .this_users = info.st_uid == ::geteuid(),
          .links = info.st_nlink,
          .size = static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

struct DirectoryEntry::State {
  File directory;  // the directory it was found in
  // Closed by Remove: nothing of it stays open while it goes.
  mutable File looked;  // the entry itself, opened with O_PATH
  mutable File locked;
  std::string name;
  std::string path;                    // the entry's full path
  std::uint64_t identity[2] = {0, 0};  // device and inode when looked at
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
  return DirectoryEntry::Look(OpenDirectory(dir), name, dir + name);
}

bool DirectoryEntry::OpenLocked() {
  const int at = Fd(state_->directory);
  struct stat looked {
  }, opened{};
  if (::fstat(Fd(state_->looked), &looked) != 0) return false;
  // That very file, whatever the name leads to by now; without /proc, by
  // the name, while it leads there.
  File file(::open(ByDescriptor(state_->looked).c_str(),
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    file = File(::openat(at, state_->name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() || ::fstat(Fd(file), &opened) != 0 ||
        !SameFile(looked, opened))
      return false;
  }
  if (!LockWhole(Fd(file))) return false;
  state_->locked = std::move(file);
  return true;
}

std::optional<EntryFacts> DirectoryEntry::LookAgain() const {
  struct stat looked {
  }, named{};
  if (!state_->looked.valid() || ::fstat(Fd(state_->looked), &looked) != 0 ||
      ::fstatat(Fd(state_->directory), state_->name.c_str(), &named,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(looked, named))
    return std::nullopt;
  return FactsOf(named);
}

bool DirectoryEntry::Remove() const {
  if (!state_->directory.valid() ||
      state_->facts.kind == EntryFacts::Kind::kNone ||
      state_->facts.kind == EntryFacts::Kind::kUnknown)
    return false;
  // Nothing of it held open while it is removed (FUSE): see RemoveIfStill.
  state_->locked.Close();
  state_->looked.Close();
  const int flags =
      state_->facts.kind == EntryFacts::Kind::kDirectory ? AT_REMOVEDIR : 0;
  return RemoveIfStill(Fd(state_->directory), state_->name,
                       static_cast<dev_t>(state_->identity[0]),
                       static_cast<ino_t>(state_->identity[1]), flags);
}

DirectoryEntry DirectoryEntry::Beside(std::string_view suffix) const {
  const std::string name = state_->name + std::string(suffix);
  return Look(File(state_->directory.valid()
                       ? ::fcntl(Fd(state_->directory), F_DUPFD_CLOEXEC, 0)
                       : -1),
              name, state_->path + std::string(suffix));
}

DirectoryEntry DirectoryEntry::Look(File directory, const std::string& name,
                                    const std::string& path) {
  DirectoryEntry entry(std::make_unique<State>());
  entry.state_->directory = std::move(directory);
  entry.state_->name = name;
  entry.state_->path = path;
  entry.state_->facts.kind = EntryFacts::Kind::kUnknown;
  if (!entry.state_->directory.valid()) return entry;
  // Opened as a path only: nothing is done to what it names, a FIFO's
  // waiting writer goes on waiting, a device is not touched.
  entry.state_->looked =
      File(::openat(Fd(entry.state_->directory), name.c_str(),
                    O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat looked {};
  if (!entry.state_->looked.valid()) {
    if (errno == ENOENT) entry.state_->facts.kind = EntryFacts::Kind::kNone;
    return entry;
  }
  if (::fstat(Fd(entry.state_->looked), &looked) == 0) {
    entry.state_->facts = FactsOf(looked);
    entry.state_->identity[0] = looked.st_dev;
    entry.state_->identity[1] = looked.st_ino;
  }
  return entry;
}

}  // namespace platform
