// The database layer: the engine library file and its loading, the
// installation UID, and the database object. It keeps the order in which
// an installation comes into being: the engine file is written once with
// its stamp and loaded only past the trust rule and the engine gate, and a
// database is made whole or not at all. It may call the engine gate, the
// trust rule, publishing, resources/, sender/, root/ and platform/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lite/EntryPoints.h"
#include "lite/Publish.h"
#include "platform/platform.h"
#include "root/URoot.h"
#include "runtime/runtime.h"

namespace ULite {

// ---- Installation identifier ----

// What the engine makes beside a database of its own accord.
inline constexpr const char* kBesideADatabase[] = {"-journal", "-wal", "-shm"};
// The UID shown when none can be read: forty zeros.
inline constexpr char kFailureUID[] =
    "0000000000000000000000000000000000000000";

// What the program writes aside, for telling its leftovers from anybody
// else's files: the carried image with its stamp, or no image where the
// build carries none.
publish::OwnContent CarriedContent();

// The UID text of 16 bytes: 40 decimal digits in fields of 10, 5, 5, 10 and
// 10 digits, from bytes 0-3, 4-5 and 6-7 little-endian and bytes 8-11 and
// 12-15 big-endian.
std::string FormatUID(std::span<const std::uint8_t, 16> bytes);

// The installation UID stamped into the open engine library file;
// kFailureUID when it cannot be read or is not trusted.
std::string ReadUID(const platform::EngineFile& file);

// The UID text of a fresh GUID; throws ProgramError when the system has no
// random bytes.
std::string NewUID(platform::System& system);

// The installation UID, from the module's start step to its stop step.
extern std::string LiteUID;

// ---- Engine library loader ----

// The engine library file beside the executable, "db.dll"; empty when the
// executable's directory is not known.
std::string LibraryPath();

// The engine loader: writes the engine library file when it is missing,
// opens it, and loads it and looks up the engine's entry points when it is
// trusted and either the engine this build carries or a file that passed a
// trial load.
class TLiteKernel {
 public:
  // Does all that for the file at `library_path`, and nothing when that is
  // empty. A missing file that cannot be written durably stays unopened.
  TLiteKernel(platform::System& system, const std::string& library_path);
  // Holds `library`, already loaded, with its entry points.
  explicit TLiteKernel(platform::Library library);
  TLiteKernel(const TLiteKernel&) = delete;
  TLiteKernel& operator=(const TLiteKernel&) = delete;
  // Unloads the library.
  virtual ~TLiteKernel();

  // Writes the embedded engine image, with a fresh installation stamp, to
  // `path` unless an entry of any kind is already there (kAlreadyThere).
  // Fails silently, except when the executable lacks the image (it throws
  // ProgramError); kFailed also when the file was given its name but the
  // name could not be made durable.
  static publish::CreateOutcome EnsureLibrary(platform::System& system,
                                              const std::string& path);

  // Removes what killed runs left in the directory of `path`, once in a
  // directory for the kernel's life. Called by a run that has just made a
  // file there: only a run that makes something can meet what a killed one
  // left making it, and a run that can make nothing lists nothing.
  void Sweep(platform::System& system, const std::string& path) const;

  // The engine library file, open for as long as the kernel lives: the
  // library is loaded from it and the installation UID read from it.
  platform::EngineFile File;

  // The loaded library; empty when it could not be loaded.
  platform::Library Handle;

  // The engine's entry points; null when not looked up or not found.
  struct Slots {
// A slot is named after its entry point, so the name cannot be bracketed.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define KESTREL_SLOT(name) decltype(&::name) name = nullptr;
    KESTREL_ENGINE_ENTRY_POINTS(KESTREL_SLOT)
#undef KESTREL_SLOT
  } Entries;

 private:
  mutable std::string swept_;  // the directory swept, with its separator
};

// The entry points of `library`, each null where it has no such name.
TLiteKernel::Slots ResolveAll(const platform::Library& library);

// The one engine loader of the process, from the module's start step to
// its stop step.
extern std::unique_ptr<TLiteKernel> LiteKernel;

// ---- Module start and stop ----

// Creates LiteKernel for the engine library file `library_path` and reads
// LiteUID from its open file, also when loading failed. Runs once until
// Stop.
void Start(platform::System& system, const std::string& library_path);
// Frees LiteKernel and empties LiteUID, once after each Start.
void Stop();
// The database layer's module: Start for LibraryPath(), and Stop.
runtime::Module Module(platform::System& system);

// ---- Database object ----

// Rows of a result; nothing fills them yet.
class TLiteRecordSet {
 public:
  TLiteRecordSet() = default;
  TLiteRecordSet(const TLiteRecordSet&) = delete;
  TLiteRecordSet& operator=(const TLiteRecordSet&) = delete;
  virtual ~TLiteRecordSet() { Clear(); }

  // Empties Rows and sets Count to 0.
  void Clear();

  std::int32_t Current = -1;
  std::vector<std::vector<std::string>> Rows;
  std::int32_t Count = 0;
};

// What a database object works with: the engine it calls and the
// installation UID it records. The program's are the module's; tests hand
// in their own.
struct LiteContext {
  platform::System* system = nullptr;  // never null
  const TLiteKernel* kernel = nullptr;
  std::string uid;
  // Whether a database's missing directories are made. The installation's
  // own directory is never made again once it is gone: a database there
  // would lie apart from its engine file.
  bool make_directories = true;
  // The text of a new database's build row; empty for the local time now.
  std::string build = {};
  // LiteKernel and LiteUID as they are now, over `system`.
  static LiteContext Current(platform::System& system) {
    return {&system, LiteKernel.get(), LiteUID};
  }
};

// An engine connection to one database file, closed when its owner goes,
// also after a failed open.
class Connection {
 public:
  // Opens `path` through the engine of `kernel`; not open without an
  // engine that has what a connection calls, or when the engine cannot
  // open it.
  Connection(const TLiteKernel* kernel, const std::string& path);
  // Whether `kernel` has loaded an engine with all that a connection calls.
  static bool HasEngine(const TLiteKernel* kernel);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool open() const { return open_; }
  // Runs the UTF-8 `sql`, handing each row to `row` with `rows`; true on
  // success, false also when it is not open. The engine's error text, when
  // it gives one, goes to `error`.
  bool Run(const char* sql, std::u16string* error = nullptr,
           int (*row)(void*, int, char**, char**) = nullptr,
           void* rows = nullptr) const;

 private:
  const TLiteKernel::Slots* engine_ = nullptr;
  sqlite3* handle_ = nullptr;
  bool open_ = false;
};

// Runs the statements that give a new database its meta table through
// `run`, each whatever became of those before it; true when all
// succeeded. Throws ProgramError when the system has no random bytes for
// the database's own UID.
bool RunMetaStatements(const LiteContext& context,
                       const std::function<bool(const std::u16string&)>& run);

// Fills the new, empty database file `path` with its meta table in one
// transaction; true when every statement succeeded.
bool BuildDatabase(const std::string& path, const LiteContext& context);

// Makes a new database at `path`, whole or not at all: it is built aside
// (BuildDatabase), synced, and published only when complete, never over a
// file that is there. Makes none without a loaded engine, nor while the
// installation UID is unknown, since the database would keep that UID for
// good. True when this call made it.
bool CreateDatabase(const std::string& path, const LiteContext& context);

// What a trial asks of an engine: what runs ask of it, on the empty file
// `path`. It is made into a database as CreateDatabase makes kestrel.db
// (for the installation UID `uid`), opened again as a later run opens it,
// given a statement that fails, and then read back whole: the engine's
// integrity check, the schema and every row must be what was written.
bool DoesWhatARunAsks(platform::System& system, const TLiteKernel& kernel,
                      const std::string& path, const std::string& uid);

// `text` as an SQL string literal: in apostrophes, inner apostrophes doubled.
std::u16string SqlQuote(std::u16string_view text);

// One database opened through the engine. A database that did not exist
// is first made by CreateDatabase, whole, with its meta table, or not at
// all.
class TLite : public URoot::TRoot {
 public:
  // Opens the database `file_name`, making its directories first (unless
  // the context says not to); when nothing is there, CreateDatabase makes
  // it. An existing file is opened and never written. ":memory:" (in any letter
  // case) is a fresh database in memory, given its own meta table.
  TLite(const std::u16string& file_name, LiteContext context);
  // Closes the database.
  ~TLite() override;

  // Runs `sql` and reports the outcome through Notify; true on success.
  // Notify gets "OK" or the engine's error text, and without an engine or
  // an open database "Cannot load db.dll." or "Cannot open database."; only
  // a statement the engine ran becomes LastLog.
  bool Exec(const std::u16string& sql);

  // The installation UID.
  static std::string UID() { return LiteUID; }

  // The name it was given.
  const std::u16string& FileName() const { return file_name_; }
  // Whether the database is open.
  bool Opened() const { return opened_; }
  TLiteRecordSet& RecordSet() { return *record_set_; }
  // The latest statement handed to the engine, CR LF, and its error text;
  // empty when the database did not open.
  const std::string& LastLog() const { return last_log_; }
  // Whether that statement failed.
  bool LastFailed() const { return last_failed_; }

 private:
  friend bool DoesWhatARunAsks(platform::System& system,
                               const TLiteKernel& kernel,
                               const std::string& path, const std::string& uid);
  // Creates and fills the meta table of a database in memory, through
  // Exec; true when every statement succeeded.
  bool InitMeta();

  std::u16string file_name_;
  LiteContext context_;
  std::optional<Connection> connection_;
  bool opened_ = false;
  std::unique_ptr<TLiteRecordSet> record_set_;
  std::string last_log_;
  bool last_failed_ = false;
};

}  // namespace ULite
