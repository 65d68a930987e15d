// Linux implementation of the platform layer.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <langinfo.h>
#include <link.h>
#include <locale.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/time_format.h"
#include "platform/trust.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and says whether the close succeeded: a failed close can
  // mean that written data did not reach the file.
  bool Close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string ErrnoText(int error) {
  return std::string(std::strerror(error)) + " (errno " +
         std::to_string(error) + ")";
}

// Writes the pieces in as few calls as the system allows.
bool WriteAll(int fd, std::span<const Bytes> pieces) {
  std::vector<iovec> left;
  for (const Bytes& piece : pieces)
    if (!piece.empty())
      left.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  std::size_t first = 0;
  while (first < left.size()) {
    const int count =
        static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    ssize_t written = ::writev(fd, &left[first], count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    for (; first < left.size() &&
           static_cast<std::size_t>(written) >= left[first].iov_len;
         ++first)
      written -= static_cast<ssize_t>(left[first].iov_len);
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
      left[first].iov_len -= static_cast<std::size_t>(written);
    }
  }
  return true;
}

// One piece needs no list, and so no memory: the reports of a run that ran
// out of it still go out.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    const ssize_t written = ::writev(fd, &piece, 1);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

[[noreturn]] __attribute__((noinline)) void ThrowStdoutError(int error) {
  throw ProgramError("I/O error",
                     "write to standard output: " + ErrnoText(error),
                     __builtin_return_address(0));
}

int FindVersionNote(dl_phdr_info* info, std::size_t, void* data) {
  auto* found = static_cast<std::optional<std::array<std::uint16_t, 4>>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // The loader reports where the segment lies as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr +
                                                            segment.p_vaddr);
    const auto* end = at + segment.p_memsz;
    const auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) header;
      std::memcpy(&header, at, sizeof header);
      const unsigned char* name = at + sizeof header;
      const unsigned char* desc = name + align4(header.n_namesz);
      if (desc + header.n_descsz > end) break;
      if (header.n_type == 1 && header.n_namesz == 8 &&
          std::memcmp(name, "kestrel", 8) == 0 && header.n_descsz == 8) {
        std::array<std::uint16_t, 4> version;
        std::memcpy(version.data(), desc, sizeof version);
        *found = version;
      }
      at = desc + align4(header.n_descsz);
    }
  }
  return 1;  // the first object is the executable itself: look no further
}

}  // namespace

namespace {

// A standard descriptor that is closed would be the first one the next open
// returns: a file of the program's own would become a standard stream, and
// a report written there would land in it. Each closed one is held by
// /dev/null, opened for reading only, so that a write to it still fails as
// a write to a closed descriptor does (EBADF).
void HoldStandardDescriptors() noexcept {
  // One call tells which are closed: every run pays for it.
  pollfd standard[] = {
      {STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(standard, 3, 0) <= 0) return;
  for (const pollfd& held : standard) {
    if ((held.revents & POLLNVAL) == 0) continue;
    // Held since the call, by both ends of a pipe (below)?
    if (::fcntl(held.fd, F_GETFD) != -1) continue;
    // Each lands on the lowest free descriptor, this one: those below it
    // are held already.
    if (::open("/dev/null", O_RDONLY) >= 0) continue;
    // Without /dev/null (a bare chroot), the reading end of a pipe whose
    // writing end is gone does the same: it reads as empty, takes no write.
    int ends[2];
    if (::pipe(ends) != 0) return;
    if (ends[1] <= STDERR_FILENO)
      ::dup2(ends[0], ends[1]);  // the next one was closed too
    else
      ::close(ends[1]);
  }
}

}  // namespace

void MarkConsoleProgram() {
  HoldStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit (ulimit -f) fails with EFBIG, as on a
  // full disk, and takes the same way out instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

std::optional<std::string> ReadLink(const char* path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path, target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);  // the name may have been cut: try larger
  }
}

// Where the running executable lies, with every symbolic link resolved as
// the kernel resolved it at exec. Without /proc, the path that was handed
// to exec, made absolute against the directory the process started in.
// Empty when neither can be had: the current directory must never stand in.
std::string ReadExecutablePath() {
  if (std::optional<std::string> path = ReadLink("/proc/self/exe"))
    return std::move(*path);
  // The kernel hands the address over as a number.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto* exec_path = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (exec_path == nullptr || *exec_path == '\0') return {};
  std::unique_ptr<char, void (*)(void*)> real(::realpath(exec_path, nullptr),
                                              std::free);
  if (real) return real.get();
  if (*exec_path == '/') return exec_path;
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return {};
  return std::string(cwd.get()) + "/" + exec_path;
}

}  // namespace

std::string ExecutablePath() {
  // Read once, at start-up (the process module's start step): a path read
  // later can already name a file that replaced the executable, or read
  // "<path> (deleted)". Never before main, where a failure has no way out.
  static const std::string path = ReadExecutablePath();
  return path;
}

std::size_t DirectoryLength(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

void WriteStdout(std::string_view bytes) {
  if (!WriteAll(STDOUT_FILENO, bytes)) ThrowStdoutError(errno);
}

void ReportToStderr(std::string_view bytes) noexcept {
  WriteAll(STDERR_FILENO, bytes);
}

void ReportToStdout(std::string_view bytes) noexcept {
  WriteAll(STDOUT_FILENO, bytes);
}

std::u16string NarrowToWide(std::string_view text) { return DecodeUtf8(text); }

std::string WideToNarrow(std::u16string_view text) { return EncodeUtf8(text); }

std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page) {
  // Narrow text on this system is UTF-8 already.
  return code_page == kCodePageUtf8 ? EncodeUtf8(text) : std::string();
}

std::u16string CodePageToWide(std::string_view bytes, std::uint32_t code_page) {
  return code_page == kCodePageUtf8 ? DecodeUtf8(bytes) : std::u16string();
}

std::string TextToUtf8(std::u16string_view text) {
  return EncodeValidUtf8(text);
}

DateTime LocalNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return DateTime{local.tm_year + 1900,
                  local.tm_mon + 1,
                  local.tm_mday,
                  local.tm_hour,
                  local.tm_min,
                  local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000)};
}

const std::string& TimeSeparator() {
  static const std::string separator = [] {
    locale_t locale = ::newlocale(LC_TIME_MASK, "", nullptr);
    if (locale == nullptr) return std::string(":");
    std::string result =
        TimeSeparatorFromFormat(::nl_langinfo_l(T_FMT, locale));
    ::freelocale(locale);
    return result;
  }();
  return separator;
}

std::optional<std::array<std::uint16_t, 4>> FileVersion() {
  std::optional<std::array<std::uint16_t, 4>> version;
  ::dl_iterate_phdr(FindVersionNote, &version);
  return version;
}

Guid NewGuid() {
  Guid guid;
  std::size_t filled = 0;
  while (filled < guid.size()) {
    const ssize_t got =
        ::getrandom(guid.data() + filled, guid.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ProgramError("Random source error",
                         "getrandom: " + ErrnoText(errno), nullptr);
    }
    filled += static_cast<std::size_t>(got);
  }
  guid[7] = static_cast<std::uint8_t>((guid[7] & 0x0F) | 0x40);  // version 4
  guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);  // variant 1
  return guid;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool CreateDirectories(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1); at != std::string::npos;
       at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string EnginePath(const std::string& path) { return path; }

// ---- File primitives ----

namespace files {
namespace {

// The byte whose lock marks a file as in use by its maker: far past
// anything the program writes, and past the bytes that the engine locks in
// its own database files. Open-file-description locks are seen across
// processes, PID namespaces and, on NFS, machines, and vanish with their
// holder.
constexpr off_t kInUseByte = off_t{1} << 40;

bool LockInUseByte(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kInUseByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

int Native(const File& file) { return static_cast<int>(file.native()); }

// The directory to hand to the system: "" stands for the current one.
std::string DirectoryName(const std::string& dir) {
  return dir.empty() ? std::string(".") : dir;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool File::Close() {
  const int fd = static_cast<int>(std::exchange(native_, kNone));
  return fd < 0 || ::close(fd) == 0;
}

File CreateNew(const std::string& path, Made& made) {
  File file(::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) {
    made = errno == EEXIST ? Made::kExists : Made::kFailed;
    return {};
  }
  // The mark is taken the moment after the file appeared: a sweep that came
  // in between holds it, and will remove the file. Where the filesystem
  // keeps no locks at all, nobody can tell the file is abandoned either, so
  // it is never swept, and going on without the mark is safe.
  if (!LockInUseByte(Native(file), F_WRLCK) &&
      (errno == EAGAIN || errno == EACCES)) {
    made = Made::kExists;  // try another name
    return {};
  }
  struct stat opened {};
  struct stat named {};
  if (::fstat(Native(file), &opened) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || !SameFile(opened, named)) {
    made = Made::kExists;  // try another name
    return {};
  }
  made = Made::kMade;
  return file;
}

std::optional<std::uint32_t> OpenToItsMaker(const File& file) {
  constexpr mode_t kMakers = S_IRUSR | S_IWUSR;
  struct stat info {};
  if (::fstat(Native(file), &info) != 0) return std::nullopt;
  const mode_t made = info.st_mode & 07777;
  if ((made & kMakers) == kMakers ||
      ::fchmod(Native(file), made | kMakers) != 0)
    return std::nullopt;
  return made;
}

bool SetMode(const File& file, std::uint32_t mode) {
  return ::fchmod(Native(file), static_cast<mode_t>(mode)) == 0;
}

File CreateUnnamed(const std::string& dir) {
  return File(::open(DirectoryName(dir).c_str(),
                     O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
}

bool WriteAll(const File& file, std::span<const Bytes> pieces) {
  return file.valid() && platform::WriteAll(Native(file), pieces);
}

bool Sync(const File& file) { return ::fdatasync(Native(file)) == 0; }

Moved LinkUnnamed(const File& file, const std::string& target) {
  // linkat never replaces: an existing target gives EEXIST.
  const std::string self = "/proc/self/fd/" + std::to_string(Native(file));
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(),
               AT_SYMLINK_FOLLOW) == 0)
    return Moved::kMoved;
  if (errno == EEXIST) return Moved::kTaken;
  // Without /proc, a privileged process can still link the file itself.
  if (errno == ENOENT &&
      ::linkat(Native(file), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0)
    return Moved::kMoved;
  switch (errno) {
    case EEXIST:
      return Moved::kTaken;
    case ENOENT:  // no /proc, and no privilege to do without it
    case EPERM:
    case EOPNOTSUPP:
    case ENOSYS:
    case EXDEV:
      return Moved::kUnsupported;
    default:
      return Moved::kFailed;
  }
}

Moved MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return Moved::kMoved;
  if (errno == EEXIST) return Moved::kTaken;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return Moved::kFailed;
  // A hard link never replaces either; the temporary name then goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Moved::kMoved;
  }
  if (errno == EEXIST) return Moved::kTaken;
  return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS
             ? Moved::kUnsupported
             : Moved::kFailed;
}

bool MoveReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

File LockDirectory(const std::string& dir) {
  File lock(
      ::open(DirectoryName(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.valid()) return {};
  // Runs of the program hold the lock for a move and a sync; any process
  // may take it, though (flock(1) on the directory), so waiting is bounded.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::flock(Native(lock), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return {};
    ::usleep(10'000);
  }
  return {};
}

bool EntryExists(const std::string& path) {
  struct stat info {};
  // Anything but a plain "not there" counts as there: never move over it.
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(
      ::opendir(DirectoryName(dir).c_str()), ::closedir);
  if (!stream) return names;
  // readdir is safe on a stream of one's own; readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

namespace {

// Whether nobody holds a lock of any kind on the open file: no flock, and
// no record lock anywhere in it (the maker's mark, the engine's lock
// bytes). Taking them keeps anyone from starting to write it meanwhile.
bool TakeWholeFile(int fd) {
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

// Fills `out` from `offset`; false at the end of the file or on an error.
bool ReadFully(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n =
        ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool OneLinkOfOurs(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
         info.st_nlink == 1;
}

}  // namespace

bool RemoveIfAbandoned(const std::string& dir, const std::string& name,
                       const ContentCheck& ours) {
  const std::string path = dir + name;
  struct stat named {};
  // Looked at before it is opened: only a regular file of this user, with
  // no other name anywhere that someone could be using it by.
  if (::lstat(path.c_str(), &named) != 0 || !OneLinkOfOurs(named)) return false;
  const File file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!file.valid() || ::fstat(Native(file), &opened) != 0 ||
      !SameFile(named, opened) || !OneLinkOfOurs(opened))
    return false;
  // The maker holds its mark for as long as it lives, and anybody who uses
  // the file as a database holds the engine's locks.
  if (!TakeWholeFile(Native(file))) return false;
  const int fd = Native(file);
  const auto read = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    return ReadFully(fd, offset, out);
  };
  if (!ours(static_cast<std::uint64_t>(opened.st_size), read)) return false;
  if (::lstat(path.c_str(), &named) != 0 || !SameFile(named, opened) ||
      named.st_nlink != 1)
    return false;
  return ::unlink(path.c_str()) == 0;
}

bool SyncDirectory(const std::string& dir) {
  const File directory(
      ::open(DirectoryName(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return false;
  // EINVAL: a filesystem that has no way to sync a directory at all.
  return ::fsync(Native(directory)) == 0 || errno == EINVAL;
}

void Remove(const std::string& path) noexcept { ::unlink(path.c_str()); }

}  // namespace files

// ---- The engine library file ----

namespace {

// A library binds its own symbols first: the engine's thousands of
// references to itself then resolve at once, not after a search through
// every library loaded before it (a fifth of a run's instructions).
// AddressSanitizer refuses such libraries, so its builds bind plainly.
#ifdef __SANITIZE_ADDRESS__
constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// The owner of the file the process runs from: as the kernel opened it,
// else at the path read at start-up.
std::optional<std::uint32_t> ExecutableOwner() {
  struct stat info {};
  if (::stat("/proc/self/exe", &info) == 0 ||
      ::stat(ExecutablePath().c_str(), &info) == 0)
    return info.st_uid;
  return std::nullopt;
}

}  // namespace

EngineFile EngineFile::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
  files::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  EngineFile engine;
  if (!file.valid() || ::fstat(static_cast<int>(file.native()), &info) != 0 ||
      !S_ISREG(info.st_mode))
    return engine;
  engine.file_ = std::move(file);
  engine.path_ = path;
  engine.size_ = static_cast<std::uint64_t>(info.st_size);
  // The executable's owner is looked up only when it can matter.
  const uid_t user = ::geteuid();
  const bool ours = info.st_uid == user || info.st_uid == 0;
  engine.trusted_ = TrustPosixFile(info.st_uid, info.st_mode, user,
                                   ours ? std::nullopt : ExecutableOwner());
  return engine;
}

bool EngineFile::ReadAt(std::uint64_t offset,
                        std::span<std::uint8_t> out) const {
  const int fd = static_cast<int>(file_.native());
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

Library EngineFile::Load() const noexcept {
  if (!open() || !trusted_) return {};
  const int fd = static_cast<int>(file_.native());
  char by_fd[32];
  std::snprintf(by_fd, sizeof by_fd, "/proc/self/fd/%d", fd);
  if (void* handle = ::dlopen(by_fd, kLoadFlags)) return Library(handle);
  // With /proc there, the file itself did not load; without it, the path
  // serves only while it still names the file that was checked.
  struct stat opened {
  }, at_path{};
  if (::access(by_fd, F_OK) == 0 || ::fstat(fd, &opened) != 0 ||
      ::stat(path_.c_str(), &at_path) != 0 || opened.st_dev != at_path.st_dev ||
      opened.st_ino != at_path.st_ino)
    return {};
  return Library::Load(path_);
}

MappedFile EngineFile::Map() const {
  // Only its owner can write the file, as the loader maps it too: a file
  // cut short under the mapping would fault the loader as well.
  if (size_ == 0 || size_ > SIZE_MAX) return {};
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ,
                    MAP_PRIVATE, static_cast<int>(file_.native()), 0);
  if (at == MAP_FAILED) return {};
  return MappedFile(
      {static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(size_)});
}

MappedFile::~MappedFile() {
  if (!bytes_.empty())
    ::munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
}

Library Library::Load(const std::string& path) noexcept {
  // A name without a slash would make the loader search the system's
  // library path; only this very file may be loaded.
  const std::string exact =
      path.find('/') == std::string::npos ? "./" + path : path;
  return Library(::dlopen(exact.c_str(), kLoadFlags));
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* Library::Symbol(const char* name) const noexcept {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

// ---- Trial loads ----

namespace {

// All that a child says when its trial passed.
constexpr std::string_view kTrialPassed = "trial passed\n";

// The child's side: its standard output and error lead to `said`, where
// anything but the mark of success fails the trial, so that no loader
// warning is taken for a clean load.
[[noreturn]] void RunTrial(const EngineFile& file, EngineTrial trial,
                           const std::string& scratch, int said, pid_t parent) {
  // Its own process group, so that whatever it starts is killed with it;
  // and it never outlives the run, nor its own time by much, should the
  // run be killed while it waits.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
    ::_exit(1);
  ::alarm(kTrialMilliseconds / 1000 + 1);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
      ::dup2(said, STDOUT_FILENO) < 0 || ::dup2(said, STDERR_FILENO) < 0)
    ::_exit(1);
  const bool passed = trial(file, scratch);
  // _exit: the exit handlers and buffers are the parent's, not the child's.
  ::_exit(passed && WriteAll(said, kTrialPassed) ? 0 : 1);
}

// What the child says until it closes its end or `deadline` passes.
std::string ReadUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string said;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0) return said;
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return said;
    char piece[256];
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return said;
    said.append(piece, static_cast<std::size_t>(got));
    if (said.size() > kTrialPassed.size()) return said;  // failed already
  }
}

// A fresh directory for the trial's databases, private to this user; empty
// when none can be made.
std::string MakeScratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
  pattern += "/kestrel-trial-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Removes what the trial left in its scratch directory, and the directory:
// nobody else could write there. Links are removed, never followed; a
// directory inside, which the trial never makes, is left.
void RemoveScratch(const std::string& scratch) {
  if (scratch.empty()) return;
  const std::string dir = scratch + "/";
  for (const std::string& name : files::ListDirectory(dir))
    ::unlink((dir + name).c_str());
  ::rmdir(scratch.c_str());
}

// The trial in a child, with `scratch` for its databases.
bool PassesTrialIn(const EngineFile& file, EngineTrial trial,
                   const std::string& scratch) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  const files::File reader(ends[0]);
  files::File writer(ends[1]);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kTrialMilliseconds);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) RunTrial(file, trial, scratch, ends[1], parent);
  ::setpgid(child, child);
  writer.Close();
  const std::string said = ReadUntil(ends[0], deadline);
  // The child may outlive its end of the pipe: it has until the deadline.
  // It is looked at without being reaped, so that its group's id stays
  // its own until whatever it started is killed with it.
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(1000);
  }
  ::kill(-child, SIGKILL);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         said == kTrialPassed;
}

}  // namespace

bool PassesTrial(const EngineFile& file, EngineTrial trial) {
  if (!file.trusted()) return false;
  // A SIGCHLD ignored by whoever started the program would reap the child
  // before its status could be read.
  const auto previous = std::signal(SIGCHLD, SIG_DFL);
  const std::string scratch = MakeScratch();
  const bool passed = PassesTrialIn(file, trial, scratch);
  RemoveScratch(scratch);
  if (previous != SIG_ERR) std::signal(SIGCHLD, previous);
  return passed;
}

// A trial here runs in a forked child; the program never starts anew for it.
std::optional<int> RunAsTrialChild(EngineTrial) { return std::nullopt; }

// Linux needs no socket layer brought up before sockets are used.
void StartSockets() noexcept {}
void StopSockets() noexcept {}

}  // namespace platform
