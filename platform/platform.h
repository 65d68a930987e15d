// The operating system as the program sees it, and the one way to it. The
// calls a test may fake are the virtual methods of `System`; every other
// call is a plain function, defined once per system (platform/linux/,
// platform/windows/). Nothing here includes anything above platform/: what
// the program decides, such as the trust rule, comes in as an argument.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "runtime/error.h"

namespace platform {

class ChildProcess;
class DirectoryEntry;
class EngineFile;
class FileView;
class System;

// ---- What the system's calls take and give ----

// A local date and time, as the system's clock tells it.
struct DateTime {
  int year, month, day, hour, minute, second, millisecond;
};

// The 16 bytes of a GUID.
using Guid = std::array<std::uint8_t, 16>;

// The UTF-8 code page, for the calls that take a code page.
constexpr std::uint32_t kCodePageUtf8 = 65001;

// What tells one version of a file from the next: device and inode (on
// Windows volume and file index), size, mtime and ctime (the change time,
// which only the kernel sets: it moves with content, times, mode, links and
// extended attributes alike), in nanoseconds since 1970 as FileClock
// tells them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t written = 0;
  std::int64_t changed = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// An entry of a directory as lstat (on Windows, the attributes of the
// name) tells it, without following or opening it.
struct EntryFacts {
  enum class Kind {
    kNone,     // nothing is there
    kUnknown,  // it could not be looked at
    kFile,     // a regular file
    kDirectory,
    kOther,  // a symbolic link or other reparse point, a FIFO, a device
  };
  Kind kind = Kind::kNone;
  // Owned by the effective user; on Windows always.
  bool this_users = false;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
};

// Who a Windows security identifier stands for, as far as trust cares.
enum class Principal {
  kCurrentUser,
  kSystem,
  kAdministrators,
  kTrustedInstaller,
  kExecutableOwner,
  kOther,
};

// An allow entry of a file's DACL that applies to the file itself.
struct AccessEntry {
  Principal who;
  std::uint32_t mask;  // the rights it grants
};

// Which engine files the run may load: the system gathers the facts, the
// rule (lite/Trust.h) judges them. `executable_owner` looks up the owner of
// the running executable only when called, during the rule.
struct TrustRule {
  using Owner = std::function<std::optional<std::uint32_t>()>;
  // Whether a symbolic link of `owner` may choose the file, for `user`.
  bool (*posix_link)(std::uint32_t owner, std::uint32_t user,
                     const Owner& executable_owner);
  // Whether a file of `owner` with `mode` may be loaded, for `user`.
  bool (*posix_file)(std::uint32_t owner, std::uint32_t mode,
                     std::uint32_t user, const Owner& executable_owner);
  // Whether a file with `owner` and `dacl` (nullopt: it has none) may be
  // loaded.
  bool (*windows_file)(Principal owner,
                       std::optional<std::span<const AccessEntry>> dacl);
};

// Work done in a child process because it may misbehave: given the engine
// file and a database path, it returns the child's exit status.
using ChildWork = int (*)(System& system, const EngineFile& file,
                          const std::string& database);

// ---- The calls a test may fake ----

// The file, clock and randomness calls that the program's policies rest
// on, virtual so that a test can fail them or answer otherwise; each
// system defines the real ones. Everything else the system does is a plain
// function below. The program makes one System in main and passes it to
// whoever needs it.
class System {
 public:
  virtual ~System() = default;

  // Waits for `time`.
  virtual void Sleep(std::chrono::milliseconds time);
  // The time now by the clock that stamps files: nanoseconds since 1970.
  virtual std::int64_t FileClock();
  // A fresh random GUID in the in-memory layout (groups 1-3 little-endian);
  // throws ProgramError when the system has no random bytes.
  virtual Guid NewGuid();

  // A `dir` is a directory part as DirectoryLength cuts it: ending in its
  // separator, or empty for the current directory.

  // Whether any entry, of any kind, is at `path` (a symlink is not
  // followed); anything but a plain "not there" counts as there.
  virtual bool EntryExists(const std::string& path);
  // The names in `dir` but "." and ".."; empty when it cannot be read.
  virtual std::vector<std::string> ListDirectory(const std::string& dir);
  // Creates the new file `path` for writing, never through a symlink, mode
  // 0644 less the umask on POSIX; kExists when the name is taken. While
  // `made` is open it holds an advisory lock (on Windows, a sharing mode)
  // that makes a lock probe on it fail from any process.
  virtual Status CreateNew(const std::string& path, File& made);
  // Creates `path` as CreateNew does, but for reading and writing by its
  // maker alone whatever the umask (mode 0600; on Windows a DACL that allows
  // its maker alone).
  virtual Status CreatePrivate(const std::string& path, File& made);
  // Creates a file in `dir` with no name until LinkUnnamed gives it one
  // (O_TMPFILE); kUnsupported where there is none, always on Windows.
  virtual Status CreateUnnamed(const std::string& dir, File& made);
  // Gives the owner read and write on a file just made, whatever the umask
  // took; returns the old mode, or nullopt when nothing changed (always on
  // Windows).
  virtual std::optional<std::uint32_t> GrantOwnerReadWrite(const File& file);
  // Sets the file's mode bits; Windows has none to set.
  virtual Status SetMode(const File& file, std::uint32_t mode);
  // Writes all of `pieces`, one after the other, at the file's position.
  virtual Status WriteAll(const File& file, std::span<const Bytes> pieces);
  // Makes the file's data durable (fsync).
  virtual Status Sync(const File& file);
  // The open file's stamp; nullopt when the system cannot tell it.
  virtual std::optional<FileStamp> StampOf(const File& file);
  // Links the unnamed `file` at `target` unless something is there
  // (kExists); kUnsupported where it cannot, always on Windows.
  virtual Status LinkUnnamed(const File& file, const std::string& target);
  // Renames `from` to `to` unless something is at `to` (kExists);
  // kUnsupported where the filesystem cannot rename without replacing.
  virtual Status MoveNoReplace(const std::string& from, const std::string& to);
  // Renames `from` to `to`, replacing what is there: only under
  // LockDirectory, after checking that nothing is at `to`.
  virtual Status MoveReplacing(const std::string& from, const std::string& to);
  // Holds the advisory lock of `dir` until `lock` is closed, waiting
  // RetryWhile's time at most for another holder (kBusy); kUnsupported on
  // Windows, where MoveNoReplace needs no lock.
  virtual Status LockDirectory(const std::string& dir, File& lock);
  // The entry `name` of `dir`, looked at; see DirectoryEntry.
  virtual DirectoryEntry LookAt(const std::string& dir,
                                const std::string& name);
  // Makes the directory's entries durable, where the filesystem can sync a
  // directory at all.
  virtual Status SyncDirectory(const std::string& dir);
  // Removes the file at `path`.
  virtual Status Remove(const std::string& path);
};

// How long the program waits for somebody else to let go of what it needs
// (runs hold a lock or a new file only for a move and a sync), and how
// often it looks again meanwhile.
constexpr std::chrono::milliseconds kWaitLimit{2000};
constexpr std::chrono::milliseconds kWaitStep{10};

// Calls `again` until it says there is nothing to wait for, kWaitStep
// apart, for kWaitLimit at most; false when the time ran out.
template <typename Again>
bool RetryWhile(System& system, Again again) {
  for (std::chrono::milliseconds waited{0};; waited += kWaitStep) {
    if (!again()) return true;
    if (waited >= kWaitLimit) return false;
    system.Sleep(kWaitStep);
  }
}

// ---- Process and console ----

// Sets the process up as a console program, before any module starts. On
// Linux SIGPIPE and SIGXFSZ are ignored, so such writes fail with an error,
// and a closed standard descriptor is opened read-only on /dev/null, so no
// file the program opens becomes one. On Windows the error dialogs are
// turned off.
void MarkConsoleProgram();
// The path of the running executable, asked of the system now; empty when
// it cannot be had. The program reads it once, through ExecutablePath().
std::string ReadExecutablePath();
// Full path of the running executable, read once at start-up; empty when
// it cannot be had.
std::string ExecutablePath();
// Its file name, without the directory.
std::string ExecutableName();
// The main thread's stack limit in bytes; nullopt when there is none, or
// it is fixed at link time.
std::optional<std::size_t> StackLimit();
// Writes all of `bytes` to standard output.
Status WriteStandardOutput(std::string_view bytes);
// Write `bytes` to standard error or output as far as they go, for the
// reports at the end of a failed run; ReportToStdout takes no memory.
void ReportToStderr(std::string_view bytes) noexcept;
void ReportToStdout(std::string_view bytes) noexcept;
// The system's text for its error `code`, with the code.
std::string ErrorText(int code);
// Start and stop Winsock around the run; nothing on Linux.
void StartSockets() noexcept;
void StopSockets() noexcept;

// ---- Text ----

// Convert between narrow text in the system code page and UTF-16 (on
// Linux, UTF-8 that keeps every byte: see utf8.h).
std::u16string NarrowToWide(std::string_view text);
std::string WideToNarrow(std::u16string_view text);
// `text` in `code_page`; empty when the code page is unsupported.
std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page);
// Bytes in `code_page` as UTF-16; empty when it is unsupported.
std::u16string CodePageToWide(std::string_view bytes, std::uint32_t code_page);
// `text` as the UTF-8 the engine stores, with U+FFFD for a lone surrogate
// (on Linux also for a byte of a name that was not UTF-8), as Windows
// converts it.
std::string TextToUtf8(std::u16string_view text);

// ---- Clock, regional settings, version record ----

// The local date and time now.
DateTime LocalNow();
// The user's time separator, read once: empty when the user's format puts
// none between the numbers, ":" when none can be had.
const std::string& TimeSeparator();
// The four numbers of the executable's file version, most significant
// first; nullopt when it carries no version record.
std::optional<std::array<std::uint16_t, 4>> FileVersion();

// ---- Paths and files ----

// Length of the directory part of `path`, separator included; 0 when it
// holds no separator.
std::size_t DirectoryLength(std::string_view path);
// `path` in a form the engine can open however long it is (on Windows,
// the extended-length form where the ANSI calls would fail).
std::string EnginePath(const std::string& path);
// Whether a file that is not a directory exists at `path`.
bool FileExists(const std::string& path);
// Creates every missing directory of `dir`; false when `dir` is not a
// directory afterwards.
bool CreateDirectories(const std::string& dir);
// Removes the file at `path` through `system`; true when nothing is there
// any more.
bool RemoveFile(System& system, const std::string& path);
// Reads up to `out.size()` bytes at `offset` (pread): how many, 0 at the
// end of the file; nullopt on an error.
std::optional<std::size_t> ReadSome(const File& file, std::uint64_t offset,
                                    std::span<std::uint8_t> out);
// Fills all of `out` from `offset` of `file`; false at the end of the file
// or on an error.
bool ReadFully(const File& file, std::uint64_t offset,
               std::span<std::uint8_t> out);
// The first `size` bytes of `file`, mapped read-only; an empty view when
// they cannot be.
FileView MapFile(const File& file, std::uint64_t size);
// The open file's extended attribute `name` in the user namespace, when it
// has one of at most 255 bytes; nullopt otherwise, and always on Windows.
std::optional<std::string> ReadAttribute(const File& file,
                                         const std::string& name);
// Sets the open file's extended attribute `name` to `value`; false when
// the filesystem has none, this user may not write the file, the file has
// another link, or on Windows.
bool SetAttribute(const File& file, const std::string& name,
                  std::string_view value);

// ---- Libraries, resources, the engine file and the trial's child ----

// Loads the library at `path`, which holds a directory (a bare name would
// be searched for); null when it cannot.
void* OpenLibrary(const std::string& path) noexcept;
// The address of the exported `name`; null when there is none.
void* FindSymbol(void* library, const char* name) noexcept;
// The executable's resource `type`/`name` (case-insensitive) as the
// resource loader finds it; nullopt when there is none, and always on
// Linux, which links a table instead.
std::optional<Bytes> ExecutableResource(std::string_view type,
                                        std::string_view name);
// Opens the file at `path` for reading, at once or not at all, and judges
// it by `rule`; see EngineFile.
EngineFile OpenEngineFile(const std::string& path, const TrustRule& rule);
// Starts `work` on `file` and `database` (a full path): on Linux in a fork,
// on Windows in this program started anew, which runs it from RunAsChild;
// `system` is what the work is given. Its working directory is `workdir`,
// a new directory (a full path that must not exist yet), so that nothing it
// makes by a relative name lands among anybody's files; on Linux it is
// removed before the child runs in it, and nothing is left of it once the
// child has ended. ChildProcess::Wait waits `time` for it; the child ends
// itself after `lifetime` (on Linux in whole seconds, rounded up, one at
// least). Nullopt when it cannot be started, its working directory cannot
// be made, or what it starts could not be made to end with it.
std::optional<ChildProcess> StartChild(System& system, ChildWork work,
                                       const EngineFile& file,
                                       const std::string& database,
                                       const std::string& workdir,
                                       std::chrono::milliseconds time,
                                       std::chrono::milliseconds lifetime);
// The child's side, where StartChild starts this program anew: in the
// process it started, opens the engine file anew, judged by `rule`, runs
// `work` on it with `system` and gives its exit status; nullopt in every
// other process, and always on Linux.
std::optional<int> RunAsChild(System& system, ChildWork work,
                              const TrustRule& rule);
// Whether loading the library open as `file` changes no memory but its own,
// as its headers say (on Linux, its PT_GNU_RELRO region lies inside one of
// its writable PT_LOAD segments; on Windows always).
bool ChangesOnlyItsOwnMemory(const File& file) noexcept;
// Loads the library open as `file` itself, where the system can; null
// otherwise, and always on Windows.
void* LoadOpenFile(const File& file) noexcept;
// Whether loading by `path` loads the open `file`: only where it could not
// be loaded itself for want of a way to, and `path` still names it.
bool MayLoadByPath(const File& file, const std::string& path) noexcept;

// ---- Mapped files ----

// A read-only mapping of a file, unmapped when its owner goes.
class FileView {
 public:
  FileView();
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&&) = delete;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView();

  // The mapped bytes; empty when nothing is mapped.
  Bytes bytes() const;
  // Runs `compare` on the mapped bytes and gives its answer; false when
  // nothing is mapped, or a read faults (SIGBUS) because the file was cut
  // short meanwhile. `compare` must own nothing that needs a destructor: it
  // is left at the fault.
  bool Compare(bool (*compare)(Bytes bytes, const void* context),
               const void* context) const;

 private:
  friend FileView MapFile(const File& file, std::uint64_t size);
  struct State;
  explicit FileView(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- Dynamic libraries ----

// A loaded library, unloaded when its owner goes.
class Library {
 public:
  // No library.
  Library() = default;
  // Loads the file at `path`, which holds a directory; empty when it cannot
  // be loaded.
  static Library Load(const std::string& path) noexcept;

  // Whether it holds a loaded library.
  bool loaded() const { return handle_.valid(); }
  // The native handle (dlopen's, or the HMODULE).
  void* native() const { return handle_.get(); }
  // The address of the exported `name`; null when there is none or nothing
  // is loaded.
  void* Symbol(const char* name) const noexcept;

 private:
  friend class EngineFile;
  explicit Library(void* handle) : handle_(handle) {}
  Scoped<LibraryTraits> handle_;
};

// The engine library file, opened once by OpenEngineFile and judged then
// by the trust rule. Judging, comparing, trying, loading it and reading its
// stamp all go through this one open file, so that no other can take its
// place in between; on Windows, where the loader and the trial's child open
// it again by its path, its sharing mode lets nobody write, rename or delete
// it meanwhile. Opening never waits (O_NONBLOCK for a FIFO; on Windows no
// wait on a sharing violation); what is not a regular file stays closed.
class EngineFile {
 public:
  // No file.
  EngineFile();
  EngineFile(EngineFile&& other) noexcept;
  EngineFile& operator=(EngineFile&& other) noexcept;
  EngineFile(const EngineFile&) = delete;
  EngineFile& operator=(const EngineFile&) = delete;
  ~EngineFile();

  // Whether a file is open.
  bool open() const;
  // Whether opening it met a sharing violation (Windows: a run that has
  // just published it, for a moment); never on Linux.
  bool sharing_violation() const;
  // Whether the open file passed the trust rule it was opened with.
  bool trusted() const;
  // The path it was opened at.
  const std::string& path() const;
  // The trusted file's size when it was opened; 0 when it is not trusted.
  std::uint64_t size() const;
  // Fills all of `out` from `offset` of the trusted file; false when it is
  // not trusted, or the file ends first.
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The trusted file's bytes, mapped read-only (as many as it had when it
  // was opened); an empty view when it is not trusted or cannot be mapped.
  FileView View() const;
  // Loads this very file; empty when it is not trusted or cannot be loaded.
  Library Load() const noexcept;
  // Whether loading it changes no memory but its own; false when it is not
  // trusted. See platform::ChangesOnlyItsOwnMemory.
  bool ChangesOnlyItsOwnMemory() const noexcept;
  // Its stamp now; nullopt when it is not trusted.
  std::optional<FileStamp> Stamp(System& system) const;
  // Its extended attribute `name`; nullopt when it is not trusted, or was
  // reached through a symbolic link (the file lies elsewhere).
  std::optional<std::string> Attribute(const std::string& name) const;
  // Sets its extended attribute `name` once its data is durable: emptied,
  // then the file synced, then set to what `value` gives (read after the
  // sync), and set so again, twice at most, while `holds` says what was set
  // does not hold (the run was held up between `value` and the write).
  // False when it is not trusted, was reached through a symbolic link, a
  // step fails, or what was set never held.
  bool SetAttributeAfterSync(const std::string& name,
                             const std::function<std::string()>& value,
                             const std::function<bool()>& holds,
                             System& system) const;

 private:
  friend EngineFile OpenEngineFile(const std::string& path,
                                   const TrustRule& rule);
  struct State;
  // The regular file `file`, opened at `path`, `through_link` or not, of
  // `size` bytes and judged `trusted`.
  EngineFile(File file, std::string path, std::uint64_t size, bool trusted,
             bool through_link);
  // No file, for a sharing violation.
  static EngineFile SharingViolation();
  std::unique_ptr<State> state_;
};

// ---- Entries of a directory ----

// An entry of a directory, looked at by System::LookAt (lstat, without
// following it), for whoever decides whether to remove it. On Linux it is
// reached through a descriptor of the directory it was found in, so that
// whatever the directory's path names meanwhile does not count; on Windows
// by its path, through handles that must lead to the file looked at.
class DirectoryEntry {
 public:
  DirectoryEntry(DirectoryEntry&& other) noexcept;
  DirectoryEntry& operator=(DirectoryEntry&&) = delete;
  DirectoryEntry(const DirectoryEntry&) = delete;
  DirectoryEntry& operator=(const DirectoryEntry&) = delete;
  ~DirectoryEntry();

  // What it was when looked at.
  const EntryFacts& facts() const;
  // Whether it was the file of `stamp` (the same device and file) when
  // looked at.
  bool Is(const FileStamp& stamp) const;
  // The entry under this one's name with `suffix` appended, looked at in
  // the same directory.
  DirectoryEntry Beside(std::string_view suffix) const;
  // Opens the file looked at for reading (O_NONBLOCK) and locks it whole,
  // flock and an OFD lock (on Windows, a handle that shares nothing): false
  // when the name no longer leads to it, or anybody holds a lock on it (on
  // Windows, any handle).
  bool OpenLocked();
  // Fills all of `out` from `offset` of the file OpenLocked opened; false
  // when there is none, or it ends first.
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // What its name leads to now, when that is still the file looked at;
  // nullopt otherwise.
  std::optional<EntryFacts> LookAgain() const;
  // Removes the entry (a directory only while empty) while its name still
  // leads to the file looked at, once this entry holds nothing of it open;
  // false when it could not. On Windows through the locked handle, or one
  // opened by its name.
  bool Remove() const;

 private:
  friend class System;
  struct State;
  explicit DirectoryEntry(std::unique_ptr<State> state);
  // Looks at `name` in `directory` (Linux; it owns `directory` then), or at
  // `path` (Windows).
  static DirectoryEntry Look(File directory, const std::string& name,
                             const std::string& path);
  std::unique_ptr<State> state_;
};

// ---- Child processes ----

// A child process doing a ChildWork, made by StartChild. Its standard
// output and error lead to a pipe only this process reads, its input to
// nothing; every process it starts, in any process group or session, ends
// with it (a child subreaper on Linux, a job object on Windows).
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends it and everything it started.
  ~ChildProcess();

  // Adds what the child writes to `said` until it ends, `said` holds more
  // than `limit` bytes, or StartChild's `time` has passed since it began to
  // run (on Windows, since it said it had). Its exit status once it has
  // ended (on Linux 256 plus the signal number for a signal); else nullopt.
  std::optional<unsigned long> Wait(std::size_t limit, std::string& said);

  // Kills the child and every process it started and waits, kWaitLimit at
  // most, for them to go; false when some could not be found or ended. A
  // second call gives the first one's answer.
  bool EndAll() noexcept;

 private:
  friend std::optional<ChildProcess> StartChild(
      System& system, ChildWork work, const EngineFile& file,
      const std::string& database, const std::string& workdir,
      std::chrono::milliseconds time, std::chrono::milliseconds lifetime);
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
