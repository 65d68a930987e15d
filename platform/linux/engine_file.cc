// Linux: the engine library file, opened and judged, and loading libraries.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace platform {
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

}  // namespace platform
