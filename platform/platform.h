// The operating system as the program sees it. Each OS has one
// implementation file; the modules call only what is declared here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "platform/scoped.h"

namespace platform {

// An error that the program lets escape: it carries what kind of error it
// is and the code address that raised it, for the report at the end of a run.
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

// ---- Process and console ----

// Sets the process up as a console program, first thing in main: a write
// to a closed pipe, or past a file-size limit, must come back as an error,
// not end the process silently; and a standard stream that is closed is
// held open for reading only, so that no file the program opens becomes
// one, while a write to it still fails.
void MarkConsoleProgram();

// Full path of the running executable, exactly as the system knows it;
// read at start-up (ProcessModule, platform/modules.h).
std::string ExecutablePath();
// Its file name, without the directory.
std::string ExecutableName();

// Length of the directory part of `path`, separator included; 0 when the
// path holds no separator.
std::size_t DirectoryLength(std::string_view path);

// Writes all of `bytes` to standard output at once. Throws ProgramError
// (kind "I/O error") when standard output does not take every byte.
void WriteStdout(std::string_view bytes);

// Best-effort writes for the reports at the end of a failed run.
void ReportToStderr(std::string_view bytes) noexcept;
void ReportToStdout(std::string_view bytes) noexcept;

// ---- Text ----

// The system code page: narrow text <-> UTF-16.
std::u16string NarrowToWide(std::string_view text);
std::string WideToNarrow(std::u16string_view text);

// `text` in code page `code_page`; empty when the code page is unsupported.
constexpr std::uint32_t kCodePageUtf8 = 65001;
std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page);
// Bytes in `code_page` as UTF-16; empty when the code page is unsupported.
std::u16string CodePageToWide(std::string_view bytes, std::uint32_t code_page);

// `text` as the UTF-8 that the engine is to store: what stands for no
// character (a lone surrogate; on Linux also a byte of a name that was not
// UTF-8) becomes U+FFFD, as the Windows conversion makes it.
std::string TextToUtf8(std::u16string_view text);

// ---- Clock and regional settings ----

struct DateTime {
  int year, month, day, hour, minute, second, millisecond;
};
DateTime LocalNow();

// The user's time separator, read once; ":" when none can be had.
const std::string& TimeSeparator();

// ---- The executable's version record ----

// The four numbers of the executable's file version, most significant
// first; nullopt when the executable carries no version record.
std::optional<std::array<std::uint16_t, 4>> FileVersion();

// ---- GUIDs ----

using Guid = std::array<std::uint8_t, 16>;

// A fresh random GUID in the in-memory layout (groups 1-3 little-endian).
// Throws ProgramError when the system cannot supply random bytes: a GUID
// that is not fresh must never be made up.
Guid NewGuid();

// ---- Files ----

// Whether a file that is not a directory exists at `path`.
bool FileExists(const std::string& path);

// Whether any entry, of any kind, is at `path`: a symlink is not followed,
// and anything but a plain "not there" counts as there.
bool EntryExists(const std::string& path);

// Removes the file at `path`; true when nothing is there any more.
bool RemoveFile(const std::string& path);

// Creates every missing directory of `dir`; false when one cannot be made.
bool CreateDirectories(const std::string& dir);

// `path` in the form to hand to the engine, which opens the file itself:
// one that reaches the file however long the path is (on Windows, the
// extended-length form where the path is too long for the ANSI calls).
std::string EnginePath(const std::string& path);

// ---- Dynamic libraries ----

class EngineFile;

// A loaded library, unloaded when its owner goes.
class Library {
 public:
  Library() = default;
  // Loads exactly the file at `path`, never one the loader searches for;
  // empty when it cannot be loaded.
  static Library Load(const std::string& path) noexcept;

  bool loaded() const { return handle_.valid(); }
  // The system's own handle of the library.
  void* native() const { return handle_.get(); }
  // The address of the exported `name`; null when there is none.
  void* Symbol(const char* name) const noexcept;

 private:
  friend class EngineFile;
  explicit Library(void* handle) : handle_(handle) {}
  Scoped<LibraryTraits> handle_;
};

// The engine library file, opened once. Whether it is trusted, whether it
// is the engine the program carries, trying it, loading it and reading its
// stamp all go through this one open file, so that no other file can take
// its place in between; on Windows nobody can write or delete it while it
// is open.
class EngineFile {
 public:
  EngineFile() = default;
  // Opens the file at `path` for reading, never waiting for a writer (a
  // FIFO's, say); on Windows only for a run that has just published the
  // file to let go of it, two seconds at most. Not open when nothing can be
  // read there, or when what is there is not a regular file (a FIFO, a
  // socket, a device, a directory).
  static EngineFile Open(const std::string& path);

  bool open() const { return file_.valid(); }
  // Whether the open file passes the trust rule (platform/trust.h): a file
  // that someone else could have put there, or could still change.
  bool trusted() const { return trusted_; }
  // The path it was opened at.
  const std::string& path() const { return path_; }
  // The trusted file's size when it was opened; 0 when it is not trusted.
  std::uint64_t size() const { return trusted_ ? size_ : 0; }
  // Fills all of `out` from `offset` of the trusted file; false when it is
  // not trusted, or the file ends first.
  bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Loads this very file; empty when it is not a trusted file or cannot be
  // loaded.
  Library Load() const noexcept;
  // Whether loading it changes nothing in memory but its own (on Linux: its
  // headers put the region made read-only after relocation inside its own
  // writable data). A trial checks it first: a file that fails could
  // leave another part of the process unwritable by chance.
  bool ChangesOnlyItsOwnMemory() const noexcept;

 private:
  File file_;
  std::string path_;
  std::uint64_t size_ = 0;
  bool trusted_ = false;
};

// ---- Scratch files ----

// A file that the run uses and removes itself: made under `name` in the
// directory `dir`, which is held open meanwhile, readable and writable by
// its maker alone whatever the umask, and marked in use so that no sweep
// takes it. When its owner goes it is removed through that open
// directory (on Windows, through the file itself), and only while the
// name still leads to it. What a killed run leaves is the sweep's.
class ScratchFile {
 public:
  // Nullopt when the directory cannot be opened or `name` is taken.
  static std::optional<ScratchFile> Make(const std::string& dir,
                                         const std::string& name);
  ScratchFile(ScratchFile&& other) noexcept = default;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // Its full path, for the engine, which opens files by their paths.
  const std::string& path() const { return path_; }
  // Whether an entry is there under its name with `suffix` appended (what
  // the engine made beside it); a file of this user's with no other name,
  // or an empty directory of theirs, is removed through the same
  // directory. Anything there but "not there" counts as there.
  bool RemoveBeside(std::string_view suffix) const;

 private:
  ScratchFile() = default;
  File directory_;
  File file_;
  std::string name_;
  std::string path_;
};

// ---- Child processes ----

// Work that may misbehave, done apart from the run: given the engine file
// and the path of a database, it gives the child's exit status.
using ChildWork = int (*)(const EngineFile& file, const std::string& database);

// A child process doing a ChildWork, its standard output and error led to
// a pipe that only this process reads, its input reading nothing. Every
// process it starts, in any process group or session, ends with it.
class ChildProcess {
 public:
  // Starts `work` on `file` and `database`: on Linux in a fork of this
  // process, on Windows in this program started anew, which runs it from
  // RunAsChild. The child ends itself once `time` has passed by much.
  // Nullopt when it cannot be started, or when what it starts could not
  // be made to end with it.
  static std::optional<ChildProcess> Start(ChildWork work,
                                           const EngineFile& file,
                                           const std::string& database,
                                           std::chrono::milliseconds time);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends it and everything it started.
  ~ChildProcess();

  // Adds what the child writes to `said` until it has ended, `said` holds
  // more than `limit` bytes, or the `time` given to Start has passed since
  // the child began to run (on Windows, since it said it had). The exit
  // status when it ended by itself; nullopt otherwise.
  std::optional<unsigned long> Wait(std::size_t limit, std::string& said);

  // Ends the child and every process it started, and returns once they
  // are gone; false when some of them could not be found to be ended.
  bool EndAll() noexcept;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The child's side, on a system where a child is this program started
// anew: when ChildProcess::Start started this process, runs the work and
// gives its exit status; nullopt in every other process, whatever its
// environment or arguments.
std::optional<int> RunAsChild(ChildWork work);

// ---- Sockets ----

// The socket layer, started and shut down around the run; nothing of the
// program depends on it.
void StartSockets() noexcept;
void StopSockets() noexcept;

}  // namespace platform
