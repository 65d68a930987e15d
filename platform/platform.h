// The operating system as the program sees it. platform/ is the one seam
// between kestrel and the system: each call the program makes to it is a method
// of `System`, whose base class is each system's own (platform_linux.cc,
// platform_win32.cc), and a test may derive from it to answer otherwise. The
// rest of this header is what every system shares on top of it. Nothing in
// platform/ includes anything above it: what the program decides, such as the
// trust rule, comes in as an argument. The modules include nothing else of this
// directory.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/scoped.h"
#include "platform/status.h"

namespace platform {

class ChildProcess;
class DirectoryEntry;
class EngineFile;
class FileView;

// ---- What the system's calls take and give ----

// A local date and time, as the system's clock tells it.
struct DateTime {
  int year, month, day, hour, minute, second, millisecond;
};

// The 16 bytes of a GUID.
using Guid = std::array<std::uint8_t, 16>;

// The UTF-8 code page, for the calls that take a code page.
constexpr std::uint32_t kCodePageUtf8 = 65001;

// What tells one version of a file from the next as the file system keeps
// it: which file it is, its size, when its content was last written, and
// when anything of it last changed (its content, times, rights, links or
// notes: a time nobody but the system sets). Times are nanoseconds since
// 1970, as FileClock tells them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t written = 0;
  std::int64_t changed = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// What the system tells of an entry of a directory, looked at without
// opening what it names.
struct EntryFacts {
  enum class Kind {
    kNone,     // nothing is there
    kUnknown,  // it could not be looked at
    kFile,     // a regular file
    kDirectory,
    kOther,  // a symbolic link or other reparse point, a FIFO, a device
  };
  Kind kind = Kind::kNone;
  bool this_users = false;  // of the user this process runs as; on Windows
                            // every entry is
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

// The rule that says which engine files the run may load: the system
// gathers the facts, the rule judges them. The caller gives it
// (lite/Trust.h holds the program's). `executable_owner` gives the owner of
// the running executable, and on POSIX looks it up only when it is called;
// it is called during the rule and never stored.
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

// Work done in a child process, apart from the run, because it may
// misbehave: it takes the engine file and the path of a database, and
// returns the child's exit status.
using ChildWork = int (*)(const EngineFile& file, const std::string& database);

// ---- The system ----

// Each call the program makes to the system, one method each. The program
// reaches it as OS(); nothing but a test derives from it. A test may make
// any call fail or answer otherwise; the objects of the system's own
// (EngineFile, DirectoryEntry, ChildProcess) it cannot make up, only fail to
// make or have the base class make. Where the base class builds one call on
// another (a wait on Sleep, a read on ReadSome, a path on DirectoryLength),
// it calls it on itself, so that a test's override is seen there too.
class System {
 public:
  virtual ~System() = default;

  // Process and console.

  // Sets the process up as a console program; main calls it before any
  // module starts. On Linux a write to a closed pipe, or past a file-size
  // limit, then comes back as an error instead of ending the process, and a
  // closed standard stream is held open for reading only, so that no file
  // the program opens becomes one. On Windows the system's error dialogs
  // are turned off: failures are reported on the standard streams.
  virtual void MarkConsoleProgram();
  // The path of the running executable, asked of the system now; empty when
  // that cannot be had. The program reads it once, through ExecutablePath().
  virtual std::string ReadExecutablePath();
  // How far the main thread's stack may grow, in bytes; nullopt when there
  // is no limit, or the system fixes it when the program is built.
  virtual std::optional<std::size_t> StackLimit();
  // Waits for `time`.
  virtual void Sleep(std::chrono::milliseconds time);
  // Writes all of `bytes` to standard output.
  virtual Status WriteStandardOutput(std::string_view bytes);
  // Write `bytes` to standard error or output as far as they go, for the
  // reports at the end of a failed run; they never throw, and ReportToStdout
  // takes no memory.
  virtual void ReportToStderr(std::string_view bytes) noexcept;
  virtual void ReportToStdout(std::string_view bytes) noexcept;
  // The system's text for its error `code`, with the code.
  virtual std::string ErrorText(int code);
  // Start and stop the system's socket layer, around the run; Linux needs
  // neither.
  virtual void StartSockets() noexcept;
  virtual void StopSockets() noexcept;

  // Text.

  // Convert between narrow text in the system code page and UTF-16 (on
  // Linux, UTF-8 that keeps every byte: see utf8.h).
  virtual std::u16string NarrowToWide(std::string_view text);
  virtual std::string WideToNarrow(std::u16string_view text);
  // `text` in `code_page`; empty when the code page is unsupported.
  virtual std::string WideToCodePage(std::u16string_view text,
                                     std::uint32_t code_page);
  // Bytes in `code_page` as UTF-16; empty when it is unsupported.
  virtual std::u16string CodePageToWide(std::string_view bytes,
                                        std::uint32_t code_page);
  // `text` as the UTF-8 the engine stores: what stands for no character (a
  // lone surrogate; on Linux also a byte of a name that was not UTF-8)
  // becomes U+FFFD, as the Windows conversion makes it.
  virtual std::string TextToUtf8(std::u16string_view text);

  // Clock, regional settings, randomness, the version record.

  // The local date and time now.
  virtual DateTime LocalNow();
  // The time now by the clock that stamps files: nanoseconds since 1970.
  virtual std::int64_t FileClock();
  // The user's time separator, read once: empty when the user's format puts
  // none between the numbers, ":" when none can be had.
  virtual const std::string& TimeSeparator();
  // A fresh random GUID in the in-memory layout (groups 1-3 little-endian).
  // Throws ProgramError when the system has no random bytes: a GUID that is
  // not fresh must never be made up.
  virtual Guid NewGuid();
  // The four numbers of the executable's file version, most significant
  // first; nullopt when it carries no version record.
  virtual std::optional<std::array<std::uint16_t, 4>> FileVersion();

  // Paths.

  // Length of the directory part of `path`, separator included; 0 when it
  // holds no separator.
  virtual std::size_t DirectoryLength(std::string_view path);
  // `path` in the form to hand to the engine, which opens the file itself:
  // one that reaches it however long it is (on Windows, the extended-length
  // form where the path is too long for the ANSI calls).
  virtual std::string EnginePath(const std::string& path);

  // Files and directories. A `dir` is a directory part as DirectoryLength
  // cuts it: ending in its separator, or empty for the current directory.

  // Whether a file that is not a directory exists at `path`.
  virtual bool FileExists(const std::string& path);
  // Whether any entry, of any kind, is at `path` (a symlink is not
  // followed). Anything but a plain "not there" counts as there.
  virtual bool EntryExists(const std::string& path);
  // Creates every missing directory of `dir`; false when `dir` is not a
  // directory afterwards.
  virtual bool CreateDirectories(const std::string& dir);
  // The names of the entries in `dir` but "." and ".."; empty when it
  // cannot be read.
  virtual std::vector<std::string> ListDirectory(const std::string& dir);
  // Creates the file `path`, which must not exist yet, for writing, never
  // through a symlink; kExists when the name is taken. On POSIX it gets
  // mode 0644 with the umask applied. While `made` is open it is marked in
  // use, so that DirectoryEntry::Take fails on it from any process,
  // container or machine.
  virtual Status CreateNew(const std::string& path, File& made);
  // Creates `path` as CreateNew does, but for reading and writing by its
  // maker alone whatever the umask (mode bits 0600; on Windows a DACL that
  // allows its maker alone).
  virtual Status CreatePrivate(const std::string& path, File& made);
  // Creates a file in `dir` that has no name until LinkUnnamed gives it one;
  // kUnsupported where the system or the filesystem has none (Windows never
  // has).
  virtual Status CreateUnnamed(const std::string& dir, File& made);
  // Lets the maker of `file`, just made by CreateNew or CreateUnnamed, read
  // and write it by its name while it is built, whatever the umask took
  // from mode 0644 (the engine opens a database again by its name). Returns
  // the mode it was made with, for SetMode to give back before it is
  // published; nullopt when nothing had to change or it could not be
  // changed, and always on Windows, which has no umask.
  virtual std::optional<std::uint32_t> OpenToItsMaker(const File& file);
  // Sets the file's permission bits to `mode`; Windows has nothing to set.
  virtual Status SetMode(const File& file, std::uint32_t mode);
  // Writes all of `pieces`, one after the other, at the file's position.
  virtual Status WriteAll(const File& file, std::span<const Bytes> pieces);
  // Reads up to `out.size()` bytes at `offset`, leaving the file's position
  // alone: how many it read, 0 at the end of the file; nullopt on an error.
  virtual std::optional<std::size_t> ReadSome(const File& file,
                                              std::uint64_t offset,
                                              std::span<std::uint8_t> out);
  // Makes the file's data durable.
  virtual Status Sync(const File& file);
  // The first `size` bytes of `file`, mapped read-only; an empty view when
  // they cannot be.
  virtual FileView MapFile(const File& file, std::uint64_t size);
  // The open `file`'s stamp; nullopt when the system cannot tell it.
  virtual std::optional<FileStamp> StampOf(const File& file);
  // The note `name` that the file system keeps with the open `file` (on
  // Linux an extended attribute in the user's namespace), when it has one
  // of at most 255 bytes; nullopt otherwise, and always on Windows.
  virtual std::optional<std::string> ReadNote(const File& file,
                                              const std::string& name);
  // Keeps `value` as the note `name` of the open `file`, in place of any
  // before; false when the file system keeps no notes, this user may not
  // write the file, the file has another name too, or on Windows.
  virtual bool KeepNote(const File& file, const std::string& name,
                        std::string_view value);
  // Gives the unnamed `file` the name `target` unless something is there
  // (kExists); kUnsupported where it cannot be linked, always on Windows.
  virtual Status LinkUnnamed(const File& file, const std::string& target);
  // Gives `from` the name `to` unless something is at `to` (kExists), and
  // takes the name `from` away; kUnsupported where the filesystem cannot
  // move without replacing.
  virtual Status MoveNoReplace(const std::string& from, const std::string& to);
  // Moves `from` to `to`, replacing what is there: call it only under
  // LockDirectory, after checking that nothing is at `to`.
  virtual Status MoveReplacing(const std::string& from, const std::string& to);
  // Holds the lock of the directory `dir` until `lock` is closed; waits
  // while another process holds it, RetryWhile's time at most (kBusy).
  // kUnsupported on Windows, where MoveNoReplace needs no turns.
  virtual Status LockDirectory(const std::string& dir, File& lock);
  // The entry `name` of `dir`, looked at; see DirectoryEntry.
  virtual DirectoryEntry LookAt(const std::string& dir,
                                const std::string& name);
  // Makes the directory's entries durable, where the filesystem can sync a
  // directory at all.
  virtual Status SyncDirectory(const std::string& dir);
  // Removes the file at `path`.
  virtual Status Remove(const std::string& path);

  // Libraries.

  // Loads the library at `path`, which holds a directory (a bare name would
  // be searched for); null when it cannot.
  virtual void* OpenLibrary(const std::string& path) noexcept;
  // The address of the exported `name`; null when there is none.
  virtual void* FindSymbol(void* library, const char* name) noexcept;
  // The bytes of the executable's resource `type`/`name` (letter case
  // ignored in both) as the system's resource loader finds them; nullopt
  // when there is none, and always on Linux, where the program links a
  // table of its own instead.
  virtual std::optional<Bytes> ExecutableResource(std::string_view type,
                                                  std::string_view name);

  // The engine library file and child processes: objects of the system's
  // own, made here.

  // Opens the file at `path` for reading, at once or not at all, and
  // judges it by `rule`; see EngineFile.
  virtual EngineFile OpenEngineFile(const std::string& path,
                                    const TrustRule& rule);
  // Starts `work` on `file` and `database`: on Linux in a fork of this
  // process, on Windows in this program started anew, which runs it from
  // RunAsChild. Its working directory is `workdir`, a new directory made
  // for it (a full path that must not exist yet), so that nothing it makes
  // by a relative name lands among anybody's files (on Linux it is removed
  // before the child runs in it, so nothing can be made there at all);
  // nothing is left of it once the child has ended. `database` is a full
  // path too. ChildProcess::Wait waits `time` for it; the child ends itself
  // once `lifetime` has passed (on Linux, in whole seconds, rounded up, one
  // at least), should nobody end it before. Nullopt when it cannot be
  // started, its working directory cannot be made, or what it starts could
  // not be made to end with it.
  virtual std::optional<ChildProcess> StartChild(
      ChildWork work, const EngineFile& file, const std::string& database,
      const std::string& workdir, std::chrono::milliseconds time,
      std::chrono::milliseconds lifetime);
  // The child's side, where a child is this program started anew: when
  // StartChild started this process, opens the engine file anew, judged by
  // `rule`, runs the work on it and gives its exit status; nullopt in every
  // other process, whatever its environment or arguments, and always on
  // Linux.
  virtual std::optional<int> RunAsChild(ChildWork work, const TrustRule& rule);

  // Whether loading the library open as `file` changes nothing in memory
  // but its own, as its headers describe it (on Linux, the region made
  // read-only after relocation lies inside one of its writable segments;
  // on Windows always, as its loader changes no rights outside the image).
  virtual bool ChangesOnlyItsOwnMemory(const File& file) noexcept;
  // Loads the library open as `file` as itself, where the system can; null
  // otherwise, and always on Windows.
  virtual void* LoadOpenFile(const File& file) noexcept;
  // Whether loading by `path` loads the open `file`: only where it could
  // not be loaded as itself for want of a way to, and `path` still names it.
  virtual bool MayLoadByPath(const File& file,
                             const std::string& path) noexcept;
};

// The system the program runs on.
System& OS();

// ---- Shared by every system, over OS() ----

// An error that the program lets escape, with its kind and the code address
// that raised it (null when none), for the report at the end of a run.
class ProgramError : public std::runtime_error {
 public:
  ProgramError(std::string kind, const std::string& message,
               const void* address);
  const std::string& kind() const { return kind_; }
  const void* address() const { return address_; }

 private:
  std::string kind_;
  const void* address_;
};

// Full path of the running executable, read once at start-up
// (ProcessModule); empty when it cannot be had.
std::string ExecutablePath();
// Its file name, without the directory.
std::string ExecutableName();

// Writes all of `bytes` to standard output at once; throws ProgramError
// (kind "I/O error") when standard output does not take every byte.
void WriteStdout(std::string_view bytes);

// Removes the file at `path`; true when nothing is there any more.
bool RemoveFile(const std::string& path);

// Fills all of `out` from `offset` of `file`; false at the end of the file
// or on an error.
bool ReadFully(const File& file, std::uint64_t offset,
               std::span<std::uint8_t> out, System& system = OS());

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

// ---- Mapped files ----

// A read-only mapping of a file, unmapped when its owner goes.
class FileView {
 public:
  FileView() = default;
  FileView(FileView&& other) noexcept
      : bytes_(std::exchange(other.bytes_, {})),
        section_(std::move(other.section_)) {}
  FileView& operator=(FileView&&) = delete;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView();  // each system's own

  // The mapped bytes; empty when nothing is mapped.
  Bytes bytes() const { return bytes_; }
  // Runs `compare` on the mapped bytes and gives its answer; false, where a
  // read would fault because the file was cut short meanwhile, and when
  // nothing is mapped. `compare` must own nothing that needs a destructor:
  // it is left at the fault.
  bool Compare(bool (*compare)(Bytes bytes, const void* context),
               const void* context) const;

 private:
  friend class System;
  Bytes bytes_;
  File section_;  // Windows: the file mapping object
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
  // The system's own handle of the library.
  void* native() const { return handle_.get(); }
  // The address of the exported `name`; null when there is none or nothing
  // is loaded.
  void* Symbol(const char* name) const noexcept;

 private:
  friend class EngineFile;
  explicit Library(void* handle) : handle_(handle) {}
  Scoped<LibraryTraits> handle_;
};

// The engine library file, opened once by System::OpenEngineFile and judged
// then by the trust rule. Whether it is trusted, whether it is the engine
// the program carries, trying it, loading it and reading its stamp all go
// through this one open file, so that no other file can take its place in
// between; on Windows, where the loader and the trial's child open it again
// by its path, nobody can write, rename or delete it while it is open. It
// is opened without waiting for a writer (a FIFO's, say, or on Windows one
// that shares nothing: see held_elsewhere). When what is there is not a
// regular file, it is left closed.
class EngineFile {
 public:
  // No file.
  EngineFile() = default;

  // Whether a file is open.
  bool open() const { return file_.valid(); }
  // Whether it could not be opened because another process keeps it open
  // in a way that lets nobody read it: on Windows, a writer that shares
  // nothing (a run that has just published it, for a moment); never on
  // Linux.
  bool held_elsewhere() const { return held_elsewhere_; }
  // Whether the open file passed the trust rule it was opened with.
  bool trusted() const { return trusted_; }
  // The path it was opened at.
  const std::string& path() const { return path_; }
  // The trusted file's size when it was opened; 0 when it is not trusted.
  std::uint64_t size() const { return trusted_ ? size_ : 0; }
  // Fills all of `out` from `offset` of the trusted file; false when it is
  // not trusted, or the file ends first.
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The trusted file's bytes, mapped read-only (as many as it had when it
  // was opened); an empty view when it is not trusted or cannot be mapped.
  FileView View(System& system) const;
  // Loads this very file; empty when it is not trusted or cannot be loaded.
  Library Load() const noexcept;
  // Whether loading it changes nothing in memory but its own; false when it
  // is not trusted. See System::ChangesOnlyItsOwnMemory.
  bool ChangesOnlyItsOwnMemory() const noexcept;
  // Its stamp now; nullopt when it is not trusted. See System::StampOf.
  std::optional<FileStamp> Stamp(System& system = OS()) const;
  // Its note `name`; nullopt when it is not trusted, or was reached through
  // a symbolic link (it lies elsewhere). See System::ReadNote.
  std::optional<std::string> Note(const std::string& name,
                                  System& system = OS()) const;
  // Keeps the note `name` with it once its data is durable: its note is
  // emptied, the file synced, and only then is the note made by `value` (a
  // time it holds is read after the sync) written. False when it is not
  // trusted, was reached through a symbolic link, or a step fails. See
  // System::KeepNote and System::Sync.
  bool KeepNote(const std::string& name,
                const std::function<std::string()>& value,
                System& system = OS()) const;

 private:
  friend class System;
  File file_;
  std::string path_;
  std::uint64_t size_ = 0;
  bool trusted_ = false;
  bool held_elsewhere_ = false;
  bool through_link_ = false;  // reached through a symbolic link (Linux)
};

// ---- Entries of a directory ----

// An entry of a directory, looked at by System::LookAt, for whoever
// decides whether to remove it. It is reached through the directory it was
// found in: on Linux a directory file descriptor held open, so that
// whatever the directory's path comes to name meanwhile does not count; on
// Windows by its path, and taken or removed through a handle that must lead
// to the file looked at.
class DirectoryEntry {
 public:
  DirectoryEntry(DirectoryEntry&& other) noexcept = default;
  DirectoryEntry& operator=(DirectoryEntry&&) = delete;
  DirectoryEntry(const DirectoryEntry&) = delete;
  DirectoryEntry& operator=(const DirectoryEntry&) = delete;
  ~DirectoryEntry() = default;

  // What it was when looked at.
  const EntryFacts& facts() const { return facts_; }
  // Whether it was the file of `stamp` (the same device and file) when
  // looked at.
  bool Is(const FileStamp& stamp) const {
    return identity_[0] == stamp.device && identity_[1] == stamp.file;
  }
  // The entry under this one's name with `suffix` appended, looked at in
  // the same directory.
  DirectoryEntry Beside(std::string_view suffix) const;
  // Opens the file looked at for reading, without waiting for a writer
  // (but a FIFO's writer then goes on), and takes it whole: false when the
  // name no longer leads to it, or somebody holds it (an advisory lock of
  // any kind, such as CreateNew's or the engine's; on Windows, any handle
  // open to it).
  bool Take();
  // Fills all of `out` from `offset` of the taken file; false when it is
  // not taken, or ends first.
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // What its name leads to now, when that is still the file looked at;
  // nullopt otherwise.
  std::optional<EntryFacts> LookAgain() const;
  // Removes the entry by its name (a directory only while empty), only
  // while that leads to the file looked at and once nothing of it is held
  // open here (it is then neither read nor looked at again); false when it
  // could not. On Windows through the taken file, or a handle opened by its
  // name.
  bool Remove() const;

 private:
  friend class System;
  DirectoryEntry() = default;
  // Looks at `name` in `directory` (Linux, taken over), or at `path`
  // (Windows); it is read through `system`.
  static DirectoryEntry Look(File directory, const std::string& name,
                             const std::string& path, System& system);
  System* system_ = nullptr;
  File directory_;  // Linux: the directory it was found in
  // Closed by Remove on Linux: nothing of it stays open while it goes.
  mutable File looked_;  // Linux: the entry itself, opened with O_PATH
  mutable File taken_;
  std::string name_;
  std::string path_;  // the entry's full path
  // Volume and file index (Linux: device and inode) when looked at.
  std::uint64_t identity_[2] = {0, 0};
  EntryFacts facts_;
};

// ---- Child processes ----

// A child process doing a ChildWork, made by System::StartChild: its
// standard output and error lead to a pipe that only this process reads,
// its input reads nothing, and every process it starts, in any process
// group or session, ends with it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends it and everything it started.
  ~ChildProcess();

  // Adds what the child writes to `said` until it has ended, `said` holds
  // more than `limit` bytes, or the time given to StartChild has passed
  // since the child began to run (on Windows, since it said it had). The
  // exit status when it has ended (on Linux, 256 plus the signal's number
  // when a signal ended it); nullopt otherwise.
  std::optional<unsigned long> Wait(std::size_t limit, std::string& said);

  // Ends the child and every process it started, and returns once they
  // are gone or it has waited for them long enough; false when some of them
  // could not be found or made to end. A second call gives the first one's
  // answer.
  bool EndAll() noexcept;

 private:
  friend class System;
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- The run's modules ----

// A piece of the program, with a step for the start of the run and one
// for its end.
struct Module {
  std::function<void()> start;  // may be empty
  std::function<void()> stop;   // may be empty
};

// Lets a module's start step do its work only once, and its stop step only
// once after that start.
class StepGate {
 public:
  // True when the start step should do its work.
  bool Enter() { return !std::exchange(started_, true); }
  // True when the stop step should undo a start.
  bool Leave() { return std::exchange(started_, false); }

 private:
  bool started_ = false;
};

// Exit status of a run aborted by an error in a start step.
constexpr int kStartErrorStatus = 217;

// The platform's own module, first in the program's list, with no stop
// step. Its start step ends the run when the stack may not grow to 64 KB,
// and reads what the process learns once at start-up (the executable's
// path): nothing that can fail runs before main, where a failure has no
// way out.
Module ProcessModule();

// Runs the start steps in order, then `main_block`, then the stop steps of
// the modules entered so far in reverse order, and returns the exit status.
// That is 0 after a normal run; 1, after a report on standard error, when
// an error escapes `main_block` or a stop step; kStartErrorStatus, with a
// line on standard output, when one escapes a start step, after the stop
// steps of the modules entered so far (the failing one's too) have run
// without a report. A failing stop step never keeps the later ones from
// running. Running out of memory takes the same ways: some is set aside
// for them, and given back when the heap runs dry; when not even that can
// be had, the run ends as a failed start step does.
int RunProgram(std::span<const Module> modules,
               const std::function<void()>& main_block);

}  // namespace platform
