// Linux: paths, file primitives and mapped files.
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace platform {
namespace {

struct DirectoryTraits {
  using Native = DIR*;
  static Native Invalid() { return nullptr; }
  static bool Free(Native stream) { return ::closedir(stream) == 0; }
};

}  // namespace

bool WriteAllTo(int fd, std::span<const Bytes> pieces) {
  constexpr int kBatch = 64;
  std::size_t next = 0;  // the first piece not wholly written
  std::size_t done = 0;  // how much of it is
  for (;;) {
    iovec batch[kBatch];
    int count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kBatch; ++i) {
      const Bytes piece = pieces[i].subspan(i == next ? done : 0);
      if (!piece.empty())
        batch[count++] = {const_cast<std::uint8_t*>(piece.data()),
                          piece.size()};
    }
    if (count == 0) return true;
    const ssize_t written = ::writev(fd, batch, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    for (auto left = static_cast<std::size_t>(written); left > 0;) {
      const std::size_t rest = pieces[next].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++next;
      done = 0;
    }
  }
}

bool WriteAllTo(int fd, std::string_view bytes) {
  const Bytes piece(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    bytes.size());
  return WriteAllTo(fd, std::span(&piece, 1));
}

Status Failure(Status::Kind kind, const char* call, std::string_view path) {
  const int code = errno;
  return Status(kind, call, std::string(path), code);
}

Status Failure(const char* call, std::string_view path) {
  const int code = errno;
  return Status(
      code == ENOENT ? Status::Kind::kNotFound : Status::Kind::kFailed, call,
      std::string(path), code);
}

std::int64_t Nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::size_t DirectoryLength(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool CreateDirectories(const std::string& dir) {
  struct stat info {};
  // The usual case, the installation's own directory, costs one call.
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  for (std::size_t at = dir.find('/', 1); at != std::string::npos;
       at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string EnginePath(const std::string& path) { return path; }

bool FileTraits::Free(std::intptr_t native) {
  return ::close(static_cast<int>(native)) == 0;
}

namespace {

// The byte that CreateNew's advisory lock covers: far past anything the
// program writes, and past the bytes the engine locks in a database. An
// open file description lock is seen across processes, PID namespaces and,
// on NFS, machines, and goes with its holder.
constexpr off_t kInUseByte = off_t{1} << 40;

bool LockInUseByte(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kInUseByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

const char* DirectoryName(const std::string& dir) {
  return dir.empty() ? "." : dir.c_str();
}

File OpenDirectory(const std::string& dir) {
  return File(::open(DirectoryName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// How a failed rename or link of `from` to `to` is to be taken: the name
// is taken, the filesystem cannot do it (one of `unsupported`), or it
// failed.
Status MoveFailure(const char* call, std::string_view from, std::string_view to,
                   std::initializer_list<int> unsupported) {
  const int code = errno;
  Status::Kind kind =
      code == ENOENT ? Status::Kind::kNotFound : Status::Kind::kFailed;
  if (code == EEXIST) kind = Status::Kind::kExists;
  for (const int error : unsupported)
    if (code == error) kind = Status::Kind::kUnsupported;
  return Status(kind, call, Status::MovePaths(from, to), code);
}

}  // namespace

Status System::CreateNew(const std::string& path, File& made) {
  File file(::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid())
    return errno == EEXIST ? Failure(Status::Kind::kExists, "create", path)
                           : Failure("create", path);
  // The advisory lock is set the moment after the file appeared: a sweep
  // that came in between holds it, and will remove the file. Where the
  // filesystem has no locks, no sweep can tell the file is abandoned either,
  // so going on without one is safe.
  if (!LockInUseByte(Fd(file), F_WRLCK) && (errno == EAGAIN || errno == EACCES))
    return Failure(Status::Kind::kExists, "mark", path);  // another's now
  struct stat opened {};
  struct stat named {};
  if (::fstat(Fd(file), &opened) != 0 || ::lstat(path.c_str(), &named) != 0)
    return Failure(Status::Kind::kExists, "look at", path);
  if (!SameFile(opened, named))
    return Status(Status::Kind::kExists, "look at", path, EEXIST);
  made = std::move(file);
  return {};
}

Status System::CreateUnnamed(const std::string& dir, File& made) {
  File file(::open(DirectoryName(dir), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (file.valid()) {
    made = std::move(file);
    return {};
  }
  // Filesystems without such files give EOPNOTSUPP, older kernels EISDIR.
  return errno == EOPNOTSUPP || errno == EISDIR
             ? Failure(Status::Kind::kUnsupported, "create unnamed in", dir)
             : Failure("create unnamed in", dir);
}

Status System::CreatePrivate(const std::string& path, File& made) {
  File file(::open(path.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR));
  if (!file.valid())
    return errno == EEXIST ? Failure(Status::Kind::kExists, "create", path)
                           : Failure("create", path);
  // The same advisory lock as CreateNew's.
  if (!LockInUseByte(Fd(file), F_WRLCK) && (errno == EAGAIN || errno == EACCES))
    return Failure(Status::Kind::kExists, "mark", path);
  made = std::move(file);
  return {};
}

std::optional<std::uint32_t> System::GrantOwnerReadWrite(const File& file) {
  constexpr mode_t kMakers = S_IRUSR | S_IWUSR;
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) return std::nullopt;
  const mode_t made = info.st_mode & 07777;
  if ((made & kMakers) == kMakers || ::fchmod(Fd(file), made | kMakers) != 0)
    return std::nullopt;
  return made;
}

Status System::SetMode(const File& file, std::uint32_t mode) {
  if (::fchmod(Fd(file), static_cast<mode_t>(mode)) == 0) return {};
  return Failure("chmod", "");
}

Status System::WriteAll(const File& file, std::span<const Bytes> pieces) {
  if (!file.valid()) return Status(Status::Kind::kFailed, "write", "", EBADF);
  if (platform::WriteAllTo(Fd(file), pieces)) return {};
  return Failure("write", "");
}

Status System::Sync(const File& file) {
  if (::fdatasync(Fd(file)) == 0) return {};
  return Failure("sync", "");
}

struct FileView::State {
  explicit State(Bytes mapped) : bytes(mapped) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { ::munmap(const_cast<std::uint8_t*>(bytes.data()), bytes.size()); }
  Bytes bytes;
};

FileView::FileView() = default;

FileView::FileView(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileView::FileView(FileView&& other) noexcept = default;

FileView::~FileView() = default;

Bytes FileView::bytes() const { return state_ ? state_->bytes : Bytes(); }

FileView MapFile(const File& file, std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX) return {};
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ,
                        MAP_PRIVATE, Fd(file), 0);
  if (mapped == MAP_FAILED) return {};
  return FileView(std::make_unique<FileView::State>(
      Bytes(static_cast<const std::uint8_t*>(mapped),
            static_cast<std::size_t>(size))));
}

namespace {

// Where a read of a mapped page that its file no longer has goes on: the
// kernel raises SIGBUS for it. The program runs on one thread. What was
// handled before is kept outside the frame that the jump returns to.
sigjmp_buf* bus_error_exit = nullptr;

struct sigaction before_guard {};

void OnBusError(int) { ::siglongjmp(*bus_error_exit, 1); }

}  // namespace

bool FileView::Compare(bool (*compare)(Bytes bytes, const void* context),
                       const void* context) const {
  const Bytes mapped = bytes();
  if (mapped.empty()) return false;
  struct sigaction guard {};
  struct sigaction& before = before_guard;
  guard.sa_handler = OnBusError;
  sigemptyset(&guard.sa_mask);
  sigjmp_buf exit;
  // The signal mask is saved and given back on the way out of the handler.
  if (sigsetjmp(exit, 1) != 0) {
    ::sigaction(SIGBUS, &before, nullptr);
    bus_error_exit = nullptr;
    return false;
  }
  bus_error_exit = &exit;
  if (::sigaction(SIGBUS, &guard, &before) != 0) {
    bus_error_exit = nullptr;
    return false;
  }
  const bool same = compare(mapped, context);
  ::sigaction(SIGBUS, &before, nullptr);
  bus_error_exit = nullptr;
  return same;
}

std::optional<FileStamp> System::StampOf(const File& file) {
  struct stat info {};
  if (::fstat(Fd(file), &info) != 0) return std::nullopt;
  return FileStamp{.device = info.st_dev,
                   .file = info.st_ino,
                   .size = static_cast<std::uint64_t>(info.st_size),
                   .written = Nanoseconds(info.st_mtim),
                   .changed = Nanoseconds(info.st_ctim)};
}

std::optional<std::string> ReadAttribute(const File& file,
                                         const std::string& name) {
  std::array<char, 255> value;
  const ssize_t length = ::fgetxattr(Fd(file), ("user." + name).c_str(),
                                     value.data(), value.size());
  if (length < 0) return std::nullopt;
  return std::string(value.data(), static_cast<std::size_t>(length));
}

bool SetAttribute(const File& file, const std::string& name,
                  std::string_view value) {
  struct stat info {};
  // Not on a file with another hard link (to a system library, say): the
  // attribute would be set there too.
  return ::fstat(Fd(file), &info) == 0 && info.st_nlink == 1 &&
         ::fsetxattr(Fd(file), ("user." + name).c_str(), value.data(),
                     value.size(), 0) == 0;
}

Status System::LinkUnnamed(const File& file, const std::string& target) {
  // linkat never replaces: an existing target gives EEXIST.
  if (::linkat(AT_FDCWD, ByDescriptor(file).c_str(), AT_FDCWD, target.c_str(),
               AT_SYMLINK_FOLLOW) == 0)
    return {};
  // Without /proc, a privileged process can still link the file itself.
  if (errno == ENOENT &&
      ::linkat(Fd(file), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0)
    return {};
  // ENOENT still: no /proc, and no privilege to do without it.
  return MoveFailure("link", "unnamed file", target,
                     {ENOENT, EPERM, EOPNOTSUPP, ENOSYS, EXDEV});
}

Status System::MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return MoveFailure("rename", from, to, {});
  // A hard link never replaces either; the temporary name then goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  return MoveFailure("link", from, to, {EPERM, EOPNOTSUPP, ENOSYS});
}

Status System::MoveReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return MoveFailure("rename", from, to, {});
}

Status System::LockDirectory(const std::string& dir, File& lock) {
  File held = OpenDirectory(dir);
  if (!held.valid()) return Failure("open", dir);
  // Runs of the program hold the lock for a move and a sync; any process
  // may take it, though (flock(1) on the directory), so waiting is bounded.
  int error = 0;
  const bool settled = RetryWhile(*this, [&] {
    error = ::flock(Fd(held), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    return error == EWOULDBLOCK || error == EINTR;
  });
  if (!settled) return Status(Status::Kind::kBusy, "lock", dir, error);
  if (error != 0) return Status(Status::Kind::kFailed, "lock", dir, error);
  lock = std::move(held);
  return {};
}

bool System::EntryExists(const std::string& path) {
  struct stat info {};
  // Anything but a plain "not there" counts as there: never move over it.
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::vector<std::string> System::ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  const Scoped<DirectoryTraits> stream(::opendir(DirectoryName(dir)));
  if (!stream.valid()) return names;
  // readdir is safe on a stream of one's own; readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::optional<std::size_t> ReadSome(const File& file, std::uint64_t offset,
                                    std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n =
        ::pread(Fd(file), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

Status System::SyncDirectory(const std::string& dir) {
  const File directory = OpenDirectory(dir);
  if (!directory.valid()) return Failure("open", dir);
  // EINVAL: a filesystem that has no way to sync a directory at all.
  if (::fsync(Fd(directory)) == 0 || errno == EINVAL) return {};
  return Failure("sync", dir);
}

Status System::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return Failure("remove", path);
}

}  // namespace platform
