// Linux implementation of the platform layer.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <langinfo.h>
#include <link.h>
#include <locale.h>
#include <poll.h>
#include <setjmp.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/time_format.h"
#include "platform/utf8.h"

namespace platform {
namespace {

struct LocaleTraits {
  using Native = locale_t;
  static Native Invalid() { return nullptr; }
  static bool Free(Native locale) {
    ::freelocale(locale);
    return true;
  }
};

struct DirectoryTraits {
  using Native = DIR*;
  static Native Invalid() { return nullptr; }
  static bool Free(Native stream) { return ::closedir(stream) == 0; }
};

// Writes the pieces in as few calls as the system allows, and without
// allocating: the reports of a run that ran out of memory still go out.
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

// A failed call's status, with the errno it left: read first, before
// anything else (an allocation for the path) can change it.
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

std::int64_t Nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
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

}  // namespace

namespace {

// The program headers of the main program, as the loader mapped them.
std::span<const std::uint8_t> MainProgramHeaders() {
  std::span<const std::uint8_t> headers;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::span<const std::uint8_t>*>(data) = {
            reinterpret_cast<const std::uint8_t*>(info->dlpi_phdr),
            std::size_t{info->dlpi_phnum} * sizeof(ElfW(Phdr))};
        return 1;  // the first object is the main program
      },
      &headers);
  return headers;
}

// The program headers of the ELF file open as `file`; nullopt when they
// cannot be read, or are not of this system's size.
std::optional<std::vector<ElfW(Phdr)>> ReadProgramHeaders(const File& file) {
  ElfW(Ehdr) header{};
  if (!ReadFully(file, 0,
                 {reinterpret_cast<std::uint8_t*>(&header), sizeof header}) ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > 256)
    return std::nullopt;
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!ReadFully(file, header.e_phoff,
                 {reinterpret_cast<std::uint8_t*>(segments.data()),
                  segments.size() * sizeof(ElfW(Phdr))}))
    return std::nullopt;
  return segments;
}

// Whether the file at `path` is the one this program runs from: it holds
// the program headers that the loader mapped for the main program.
bool HoldsThisProgram(const std::string& path) {
  const std::span<const std::uint8_t> mapped = MainProgramHeaders();
  const File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (mapped.empty() || !file.valid()) return false;
  const std::optional<std::vector<ElfW(Phdr)>> held = ReadProgramHeaders(file);
  return held && held->size() * sizeof(ElfW(Phdr)) == mapped.size() &&
         std::memcmp(held->data(), mapped.data(), mapped.size()) == 0;
}

// The path that exec was given (or, when the program was started through
// the dynamic loader, the one the loader was given), made absolute against
// the directory the process started in.
std::string ExecPath() {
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

// The file the program runs from: where /proc says the process was started
// from, with every symbolic link resolved as the kernel resolved it at
// exec; else (without /proc, or when the process was started through the
// dynamic loader, which /proc then names) the path exec or the loader was
// given. Either only when it holds this very program. Empty when neither
// does: the current directory must never stand in.
std::string ReadExecutablePath() {
  if (std::optional<std::string> path = ReadLink("/proc/self/exe");
      path && HoldsThisProgram(*path))
    return std::move(*path);
  if (std::string path = ExecPath(); !path.empty() && HoldsThisProgram(path))
    return path;
  return {};
}

std::size_t DirectoryLength(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

std::string ErrorText(int code) {
  return std::string(std::strerror(code)) + " (errno " + std::to_string(code) +
         ")";
}

Status WriteStandardOutput(std::string_view bytes) {
  if (WriteAllTo(STDOUT_FILENO, bytes)) return {};
  return Failure(Status::Kind::kFailed, "write", "standard output");
}

std::optional<std::size_t> StackLimit() {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::size_t>(stack.rlim_cur);
}

void System::Sleep(std::chrono::milliseconds time) {
  ::usleep(static_cast<useconds_t>(time.count() * 1000));
}

void ReportToStderr(std::string_view bytes) noexcept {
  WriteAllTo(STDERR_FILENO, bytes);
}

void ReportToStdout(std::string_view bytes) noexcept {
  WriteAllTo(STDOUT_FILENO, bytes);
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

std::int64_t System::FileClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

const std::string& TimeSeparator() {
  static const std::string separator = [] {
    const Scoped<LocaleTraits> locale(::newlocale(LC_TIME_MASK, "", nullptr));
    if (!locale.valid()) return std::string(":");
    return TimeSeparatorFromFormat(::nl_langinfo_l(T_FMT, locale.get()));
  }();
  return separator;
}

std::optional<std::array<std::uint16_t, 4>> FileVersion() {
  std::optional<std::array<std::uint16_t, 4>> version;
  ::dl_iterate_phdr(FindVersionNote, &version);
  return version;
}

Guid System::NewGuid() {
  Guid guid;
  std::size_t filled = 0;
  while (filled < guid.size()) {
    const ssize_t got =
        ::getrandom(guid.data() + filled, guid.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw runtime::ProgramError("Random source error",
                                  "getrandom: " + ErrorText(errno), nullptr);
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

namespace {

int Fd(const File& file) { return static_cast<int>(file.get()); }

// The name under /proc by which an open file can be reached, made without
// allocating.
class ByDescriptor {
 public:
  explicit ByDescriptor(const File& file) {
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", Fd(file));
  }
  const char* c_str() const { return path_; }

 private:
  char path_[32];
};

}  // namespace

// ---- File primitives ----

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

// The directory to hand to the system: "" stands for the current one.
const char* DirectoryName(const std::string& dir) {
  return dir.empty() ? "." : dir.c_str();
}

File OpenDirectory(const std::string& dir) {
  return File(::open(DirectoryName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

namespace {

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

namespace {

// What the symbolic link open as `link` names; nullopt when it cannot be
// read.
std::optional<std::string> LinkTarget(const File& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length =
        ::readlinkat(Fd(link), "", target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// No more links on the way to one file than the kernel follows in one
// lookup.
constexpr int kMostLinks = 40;

// O_PATH: what it names is not opened.
constexpr int kLookOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// The file that `path` leads to, opened as a path only, and where it was
// found: by `name` in `directory` (invalid: `name` is `path` itself).
struct Reached {
  File file;
  struct stat info {};
  File directory;
  std::string name;
  int links = 0;  // followed on the way
};

// Adds the names of `target` to `names`, whose last is looked up next.
void PushNames(std::string_view target, std::vector<std::string>& names) {
  for (std::size_t end = target.size(); end > 0;) {
    const std::size_t slash = target.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) names.emplace_back(target.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// Follows `path` one name at a time, as the kernel would, and judges every
// symbolic link met on the way by `rule`: db.dll itself, or a directory
// (or file) named in a link's target, through any chain of links. Whoever
// may put a link anywhere on the way would choose the file otherwise. The
// installation directory's own path, where the run lives, is taken as it
// is. Nullopt when a link fails the rule, more than kMostLinks are met, or
// a name on the way is missing.
std::optional<Reached> FollowLinks(const std::string& path, uid_t user,
                                   const TrustRule& rule) {
  Reached at;
  // db.dll by its whole path: in the usual case, no link, one call.
  at.file = File(::open(path.c_str(), kLookOnly));
  at.name = path;
  std::vector<std::string> names;  // still to look up, the next one last
  for (;;) {
    if (!at.file.valid() || ::fstat(Fd(at.file), &at.info) != 0)
      return std::nullopt;
    if (S_ISLNK(at.info.st_mode)) {
      if (++at.links > kMostLinks ||
          !rule.posix_link(at.info.st_uid, user, ExecutableOwner))
        return std::nullopt;
      const std::optional<std::string> target = LinkTarget(at.file);
      if (!target || target->empty()) return std::nullopt;
      // What it names starts from the link's own directory, or the root.
      if (!at.directory.valid() || (*target)[0] == '/')
        at.directory = File(
            ::open((*target)[0] == '/'
                       ? "/"
                       : DirectoryName(path.substr(0, DirectoryLength(path))),
                   O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!at.directory.valid()) return std::nullopt;
      PushNames(*target, names);
    } else if (names.empty()) {
      return at;
    } else if (S_ISDIR(at.info.st_mode)) {
      at.directory = std::move(at.file);
    } else {
      return std::nullopt;  // a file where a directory is named
    }
    // ".." as the directories lie, not as the names read: the parent of
    // where a link led.
    for (at.name.clear(); at.name.empty();) {
      if (names.empty()) return std::nullopt;  // a directory: "x/.", "x/.."
      std::string next = std::move(names.back());
      names.pop_back();
      if (next == "..")
        at.directory = File(
            ::openat(Fd(at.directory), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      else if (next != ".")
        at.name = std::move(next);
      if (!at.directory.valid()) return std::nullopt;
    }
    at.file = File(::openat(Fd(at.directory), at.name.c_str(), kLookOnly));
  }
}

// Opens `path` for reading without waiting for a writer (without
// O_NONBLOCK, opening a FIFO waits for ever), where FollowLinks leads.
// `links` tells how many links led there.
File OpenEngine(const std::string& path, uid_t user, const TrustRule& rule,
                int& links) {
  constexpr int kReading = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  const std::optional<Reached> reached = FollowLinks(path, user, rule);
  if (!reached) return {};
  links = reached->links;
  // The very file looked at, though its name be given to another since.
  File file(::open(ByDescriptor(reached->file).c_str(), kReading));
  if (file.valid()) return file;
  // Without /proc: by its name, while that leads to it.
  struct stat opened {};
  file = File(
      ::openat(reached->directory.valid() ? Fd(reached->directory) : AT_FDCWD,
               reached->name.c_str(), kReading | O_NOFOLLOW));
  if (!file.valid() || ::fstat(Fd(file), &opened) != 0 ||
      !SameFile(reached->info, opened))
    return {};
  return file;
}

}  // namespace

EngineFile OpenEngineFile(const std::string& path, const TrustRule& rule) {
  const uid_t user = ::geteuid();
  int links = 0;
  File file = OpenEngine(path, user, rule, links);
  struct stat info {};
  if (!file.valid() || ::fstat(Fd(file), &info) != 0 || !S_ISREG(info.st_mode))
    return {};
  const bool trusted =
      rule.posix_file(info.st_uid, info.st_mode, user, ExecutableOwner);
  return EngineFile(std::move(file), path,
                    static_cast<std::uint64_t>(info.st_size), trusted,
                    links > 0);
}

bool ChangesOnlyItsOwnMemory(const File& file) noexcept {
  const std::optional<std::vector<ElfW(Phdr)>> read = ReadProgramHeaders(file);
  if (!read) return false;
  const std::vector<ElfW(Phdr)>& segments = *read;
  const auto within = [&](const ElfW(Phdr) & relro) {
    return std::any_of(
        segments.begin(), segments.end(), [&](const ElfW(Phdr) & load) {
          return load.p_type == PT_LOAD && (load.p_flags & PF_W) != 0 &&
                 relro.p_vaddr >= load.p_vaddr &&
                 relro.p_memsz <= load.p_memsz &&
                 relro.p_vaddr - load.p_vaddr <= load.p_memsz - relro.p_memsz;
        });
  };
  return std::all_of(segments.begin(), segments.end(),
                     [&](const ElfW(Phdr) & segment) {
                       return segment.p_type != PT_GNU_RELRO || within(segment);
                     });
}

void* LoadOpenFile(const File& file) noexcept {
  return ::dlopen(ByDescriptor(file).c_str(), kLoadFlags);
}

bool MayLoadByPath(const File& file, const std::string& path) noexcept {
  // With /proc there, the file itself did not load; without it, the path
  // serves only while it still names the file that was checked.
  struct stat opened {
  }, at_path{};
  return ::access(ByDescriptor(file).c_str(), F_OK) != 0 &&
         ::fstat(Fd(file), &opened) == 0 &&
         ::stat(path.c_str(), &at_path) == 0 &&
         opened.st_dev == at_path.st_dev && opened.st_ino == at_path.st_ino;
}

void* OpenLibrary(const std::string& path) noexcept {
  return ::dlopen(path.c_str(), kLoadFlags);
}

void* FindSymbol(void* library, const char* name) noexcept {
  return ::dlsym(library, name);
}

std::optional<Bytes> ExecutableResource(std::string_view, std::string_view) {
  return std::nullopt;
}

bool LibraryTraits::Free(void* native) { return ::dlclose(native) == 0; }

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

// ---- Child processes ----

struct ChildProcess::State {
  System* system = nullptr;  // its maker, which waits for it to end
  pid_t pid = -1;
  File said;   // the reading end of the child's output
  File ended;  // readable once the child has ended (a pidfd); may be absent
  std::chrono::steady_clock::time_point deadline;
  // What this process was before the child, given back once it is gone.
  int was_subreaper = 0;
  void (*was_on_child)(int) = SIG_DFL;
  bool exited = false;    // Wait saw it end: there is nothing to kill
  bool finished = false;  // EndAll has run
  bool all_ended = false;
};

namespace {

// The child's side: its standard output and error lead to the pipe `said`,
// its input to nothing.
[[noreturn]] void RunChild(System& system, ChildWork work,
                           const EngineFile& file, const std::string& database,
                           int said, int workdir, pid_t parent,
                           std::chrono::milliseconds lifetime) {
  // It never outlives the run, nor its lifetime, should the run be killed
  // or stopped while it waits.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
    ::_exit(1);
  ::alarm(static_cast<unsigned>(
      std::max<std::int64_t>(1, (lifetime.count() + 999) / 1000)));
  // Nor does it reach the run's terminal: a session of its own has none.
  if (::setsid() < 0) ::_exit(1);
  // Nor does a crash leave a core file, whatever `ulimit -c` allows: a
  // process that may not be dumped is not handed to a core_pattern pipe
  // either, which takes no heed of the limit.
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      ::prctl(PR_SET_DUMPABLE, 0) != 0)
    ::_exit(1);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
      ::dup2(said, STDOUT_FILENO) < 0 || ::dup2(said, STDERR_FILENO) < 0 ||
      ::fchdir(workdir) != 0)
    ::_exit(1);
  // _exit: the exit handlers and buffers are the parent's, not the child's.
  ::_exit(work(system, file, database));
}

// A directory made at `path` for a child to work in, and removed at once:
// held open, it stays the child's working directory, where nothing can be
// made by a relative name (a removed directory takes no new entries, not
// even from root), and nothing of it is left once the child is gone.
// Invalid when it cannot be made, or not removed.
File RemovedDirectory(const std::string& path) {
  const std::size_t cut = DirectoryLength(path);
  const std::string name = path.substr(cut);
  const File parent = OpenDirectory(path.substr(0, cut));
  if (!parent.valid() || name.empty()) return {};
  const int at = Fd(parent);
  // A link or anything else in its place fails it: the name is taken. Its
  // maker may search it whatever the umask (the child's fchdir needs that);
  // the program runs on one thread.
  const mode_t umask_was = ::umask(S_IRWXG | S_IRWXO);
  const int made_it = ::mkdirat(at, name.c_str(), S_IRWXU);
  ::umask(umask_was);
  if (made_it != 0) return {};
  File made(::openat(at, name.c_str(),
                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {
  }, named{};
  // Only the directory just made, and still under its name: not one that
  // another put in its place meanwhile.
  const bool ours =
      made.valid() && ::fstat(Fd(made), &held) == 0 &&
      held.st_uid == ::geteuid() &&
      ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(held, named);
  if (!ours || ::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) return {};
  return made;
}

// The processes whose parent this one is: those it started and those
// orphaned below them, which come to it as their subreaper. Nullopt when
// the system cannot tell.
std::optional<std::vector<pid_t>> Children() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children",
                static_cast<int>(::getpid()));
  const File list(::open(path, O_RDONLY | O_CLOEXEC));
  if (!list.valid()) return std::nullopt;
  std::string text;
  char piece[512];
  for (;;) {
    const ssize_t got = ::read(Fd(list), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  std::vector<pid_t> pids;
  const char* at = text.c_str();
  char* end = nullptr;
  for (long pid = std::strtol(at, &end, 10); end != at;
       at = end, pid = std::strtol(at, &end, 10))
    pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Reaps every child that has ended; false once there are none left.
bool ReapEnded() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0)
      return errno != ECHILD;
    if (info.si_pid == 0) return true;  // the rest still run
  }
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (state_) EndAll();
}

std::optional<ChildProcess> StartChild(System& system, ChildWork work,
                                       const EngineFile& file,
                                       const std::string& database,
                                       const std::string& workdir,
                                       std::chrono::milliseconds time,
                                       std::chrono::milliseconds lifetime) {
  // Made before anything else is changed, so that a failure leaves nothing
  // to give back; this process's copy goes once the child has its own.
  const File directory = RemovedDirectory(workdir);
  if (!directory.valid()) return std::nullopt;
  auto state = std::make_unique<ChildProcess::State>();
  state->system = &system;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  state->said = File(ends[0]);
  File writer(ends[1]);
  // Whatever the child leaves behind comes to this process when the child
  // ends, in any group or session, to be ended in turn. A SIGCHLD ignored
  // by whoever started the program would reap children unseen.
  ::prctl(PR_GET_CHILD_SUBREAPER, &state->was_subreaper);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::nullopt;
  state->was_on_child = std::signal(SIGCHLD, SIG_DFL);
  const pid_t parent = ::getpid();
  state->deadline = std::chrono::steady_clock::now() + time;
  const pid_t pid = ::fork();
  if (pid == 0)
    RunChild(system, work, file, database, ends[1], Fd(directory), parent,
             lifetime);
  ChildProcess child(std::move(state));
  if (pid < 0) return std::nullopt;  // gives back what it changed
  child.state_->pid = pid;
  writer.Close();
  // Tells the moment it ends, though a process it started still holds the
  // pipe. Kernels before 5.3 have no such descriptor: it is then polled.
  child.state_->ended =
      File(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(Fd(child.state_->said), F_SETFL, O_NONBLOCK);
  return child;
}

std::optional<unsigned long> ChildProcess::Wait(std::size_t limit,
                                                std::string& said) {
  const int reader = Fd(state_->said);
  bool open = true;
  const auto read_waiting = [&] {
    char piece[256];
    for (;;) {
      const ssize_t got = ::read(reader, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) open = false;
      if (got <= 0) return;
      said.append(piece, static_cast<std::size_t>(got));
      if (said.size() > limit) return;
    }
  };
  const auto has_ended = [&]() -> std::optional<unsigned long> {
    siginfo_t info{};
    // Looked at, not reaped: EndAll reaps it with whatever it left.
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != state_->pid)
      return std::nullopt;
    return info.si_code == CLD_EXITED
               ? static_cast<unsigned long>(info.si_status)
               : 256ul + info.si_status;
  };
  for (;;) {
    if (const std::optional<unsigned long> status = has_ended()) {
      state_->exited = true;
      if (open) read_waiting();  // what it wrote before it ended
      return status;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        state_->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || said.size() > limit) return std::nullopt;
    // A pipe whose writers are gone reports POLLHUP whatever is asked: it
    // is left out, or this process would spin while the child ends, and on
    // a CPU they share keep it from ending until its time slice is up.
    pollfd ready[2] = {{open ? reader : -1, POLLIN, 0},
                       {Fd(state_->ended), POLLIN, 0}};
    // Without a descriptor for its end, look again every millisecond.
    const int wait = state_->ended.valid()
                         ? static_cast<int>(left.count())
                         : static_cast<int>(std::min<long>(left.count(), 1));
    if (::poll(ready, state_->ended.valid() ? 2 : 1, wait) < 0 &&
        errno != EINTR)
      return std::nullopt;
    if (ready[0].revents != 0) read_waiting();
  }
}

bool ChildProcess::EndAll() noexcept {
  State& state = *state_;
  if (state.finished) return state.all_ended;
  state.finished = true;
  bool all_ended = true;
  if (state.pid > 0) {
    if (!state.exited) ::kill(state.pid, SIGKILL);
    // Each round ends the children this process has now; what they leave
    // comes to it as their subreaper, to be ended in the next round.
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (ReapEnded()) {
      const std::optional<std::vector<pid_t>> children = Children();
      if (!children || std::chrono::steady_clock::now() > give_up) {
        all_ended = false;  // cannot be found, or will not go: left as is
        break;
      }
      for (const pid_t other : *children) ::kill(other, SIGKILL);
      state.system->Sleep(std::chrono::milliseconds(1));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, state.was_subreaper);
  if (state.was_on_child != SIG_ERR) std::signal(SIGCHLD, state.was_on_child);
  state.all_ended = all_ended;
  return all_ended;
}

// A child here is a fork; the program never starts anew for one.
std::optional<int> RunAsChild(System&, ChildWork, const TrustRule&) {
  return std::nullopt;
}

// Linux needs no socket layer brought up before sockets are used.
void StartSockets() noexcept {}
void StopSockets() noexcept {}

}  // namespace platform
