// Linux: the process, its console streams, clock, random bytes and version
// record.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace platform {
namespace {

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

}  // namespace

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

namespace {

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

std::int64_t System::FileClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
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

// Linux needs no socket layer brought up before sockets are used.
void StartSockets() noexcept {}

void StopSockets() noexcept {}

}  // namespace platform
