// TLite and TLiteRecordSet: the database object over the loaded engine,
// and how a new kestrel.db is built aside and published (lite/Publish.h).
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "lite/Publish.h"
#include "lite/ULite.h"

#ifndef KESTREL_PUBLISHER
#error "KESTREL_PUBLISHER, the publisher's domain, comes from the build"
#endif

namespace ULite {
namespace {

bool IsMemoryName(std::string path) {
  for (char& c : path)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return path == ":memory:";
}

// The four entry points that a database object calls; null when the engine
// is not loaded or lacks one of them.
const TLiteKernel::Slots* EngineOf(const TLiteKernel* kernel) {
  if (kernel == nullptr || !kernel->Handle.loaded()) return nullptr;
  const TLiteKernel::Slots& e = kernel->Entries;
  if (!e.sqlite3_open || !e.sqlite3_close || !e.sqlite3_exec || !e.sqlite3_free)
    return nullptr;
  return &e;
}

}  // namespace

const TLiteKernel::Slots* TLite::Engine() const {
  return EngineOf(context_.kernel);
}

void TLiteRecordSet::Clear() {
  Rows.clear();
  Count = 0;
}

std::u16string SqlQuote(std::u16string_view text) {
  std::u16string quoted = u"'";
  quoted += URoot::WideReplaceAll(text, u"'", u"''");
  quoted += u'\'';
  return quoted;
}

TLite::TLite(const std::u16string& file_name, LiteContext context)
    : file_name_(file_name),
      context_(std::move(context)),
      record_set_(std::make_unique<TLiteRecordSet>()) {
  const std::string path = platform::WideToNarrow(file_name_);
  if (IsMemoryName(path)) {
    // Nothing persists: every object gets a fresh meta table.
    opened_ = OpenConnection(path);
    if (opened_) {
      try {
        InitMeta();
      } catch (const std::exception&) {
        // Without random bytes there is no db.uuid row.
      }
    }
    return;
  }
  if (const std::string dir = URoot::ExtractDir(path);
      !dir.empty() && context_.make_directories)
    platform::CreateDirectories(dir);
  // An existing file is opened and never written; a new one is opened only
  // once it was made whole, here or by another run.
  bool there = platform::FileExists(path);
  if (!there && !context_.system->EntryExists(path)) {
    CreateDatabase(path, context_);
    there = platform::FileExists(path);
  }
  if (there) opened_ = OpenConnection(path);
  if (!opened_) {
    // What ran on a database that never became this one is no one's log.
    last_log_.clear();
    last_failed_ = false;
  }
}

TLite::TLite(const std::u16string& file_name, LiteContext context, Fill)
    : file_name_(file_name),
      context_(std::move(context)),
      record_set_(std::make_unique<TLiteRecordSet>()) {
  const TLiteKernel::Slots* engine = Engine();
  opened_ = OpenConnection(platform::WideToNarrow(file_name_));
  if (!opened_) return;
  // The bracket around the meta table is not one of the object's own
  // statements: it is neither notified nor logged.
  const auto run = [&](const char* sql) {
    return engine->sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) == 0;
  };
  try {
    // The file is private until published, and its publisher syncs it
    // whole before that, so a journal on disk or a sync of the engine's
    // would only cost; the transaction is still undone in memory on
    // failure. Nor does the run then reach the engine's syncs, which its
    // trial, syncing nothing, never ran.
    // A statement can only fail here when the file cannot take it (the
    // engine may even have fallen back to reading only): such a database
    // would lack rows for good, so it is not kept.
    complete_ = run("PRAGMA journal_mode=MEMORY;") &&
                run("PRAGMA synchronous=OFF;") && run("BEGIN;") && InitMeta() &&
                run("COMMIT;");
  } catch (const std::exception&) {
    // No random bytes for db.uuid: no database with a made-up identity.
    complete_ = false;
  }
}

TLite::~TLite() {
  record_set_->Clear();
  record_set_.reset();
  CloseConnection();
}

namespace {

// The entry under the name `path` + `suffix`, looked at.
platform::DirectoryEntry LookBeside(platform::System& system,
                                    const std::string& path,
                                    const char* suffix) {
  const std::size_t at = platform::DirectoryLength(path);
  return system.LookAt(path.substr(0, at), path.substr(at) + suffix);
}

// Whether the name `path` + `suffix` is free, or holds what ClearBeside
// removes.
bool MayClearBeside(platform::System& system, const std::string& path,
                    const char* suffix) {
  const platform::EntryFacts facts = LookBeside(system, path, suffix).facts();
  return facts.kind == platform::EntryFacts::Kind::kNone ||
         publish::IsOneLinkOfOurs(facts);
}

// Makes the name `path` + `suffix` free of what the engine left beside a
// database: a regular file of this user with one link is removed, nothing
// else. False when something else is there, or stays.
bool ClearBeside(platform::System& system, const std::string& path,
                 const char* suffix) {
  const platform::DirectoryEntry entry = LookBeside(system, path, suffix);
  if (entry.facts().kind == platform::EntryFacts::Kind::kNone) return true;
  return publish::IsOneLinkOfOurs(entry.facts()) && entry.Remove();
}

}  // namespace

bool CreateDatabase(const std::string& path, const LiteContext& context) {
  if (EngineOf(context.kernel) == nullptr || context.uid == kFailureUID)
    return false;
  // What stands beside it and is not this user's own keeps any database
  // from being made: seen before anything is made or listed.
  platform::System& system = *context.system;
  for (const char* suffix : kBesideADatabase)
    if (!MayClearBeside(system, path, suffix)) return false;
  std::optional<publish::PendingFile> file =
      publish::PendingFile::Named(path, system);
  if (!file) return false;
  context.kernel->Sweep(system, path);
  // The builder is gone before the file is synced and published: the
  // engine has written all it will, and on Windows an open engine handle
  // would keep the file from being moved.
  const bool complete =
      TLite(platform::NarrowToWide(file->path()), context, TLite::Fill{})
          .Complete();
  if (!complete || !file->Sync()) return false;
  // A journal beside a missing database belongs to no database; left in
  // place, the first reader would roll it back into the new one. One that
  // is not this user's own file keeps the new database from being
  // published: in a shared directory it may be another's.
  for (const char* suffix : kBesideADatabase) {
    if (system.EntryExists(path)) break;  // another run made it
    if (!ClearBeside(system, path, suffix)) return false;
  }
  return file->Publish() == publish::CreateOutcome::kCreated;
}

namespace {

// The rows of a result, as the engine's callback hands them; a row it
// cannot keep ends the statement.
using Rows = std::vector<std::vector<std::string>>;
int KeepRow(void* rows, int columns, char** values, char**) noexcept {
  try {
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i)
      row.emplace_back(values[i] != nullptr ? values[i] : "<null>");
    static_cast<Rows*>(rows)->push_back(std::move(row));
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

// What `sql` gives on `db`; nullopt when it fails.
std::optional<Rows> Select(const TLiteKernel::Slots& engine, sqlite3* db,
                           const char* sql) {
  Rows rows;
  if (engine.sqlite3_exec(db, sql, KeepRow, &rows, nullptr) != 0)
    return std::nullopt;
  return rows;
}

bool AllDigits(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool DoesWhatARunAsks(platform::System& system, const TLiteKernel& kernel,
                      const std::string& path, const std::string& uid) {
  // A time of the same shape as a run's: the engine sees only the text,
  // and reading the local time and its format would cost a trial more
  // than all its statements.
  const LiteContext context{&system, &kernel, uid, false,
                            "2000-01-01 00:00:00"};
  const std::u16string name = platform::NarrowToWide(path);
  if (EngineOf(&kernel) == nullptr ||
      !TLite(name, context, TLite::Fill{}).Complete())
    return false;
  TLite opened(name, context);
  // A statement that fails, as a run meets one: its error text goes back
  // to the engine.
  if (!opened.Opened() || opened.Exec(u"SELECT * FROM [none];") ||
      opened.LastLog().find("no such table") == std::string::npos)
    return false;
  // Read under one lock: the engine's own check, the schema, the rows.
  const std::optional<Rows> read =
      Select(kernel.Entries, opened.handle_,
             "BEGIN; PRAGMA integrity_check; SELECT sql FROM sqlite_master; "
             "SELECT rowid, value FROM meta ORDER BY _rowid_; COMMIT;");
  const Rows head = {{"ok"},
                     {"CREATE TABLE [meta] ([rowid] PRIMARY KEY,[value] TEXT)"},
                     {"<null>"}};
  if (!read || read->size() != head.size() + 6 ||
      !std::equal(head.begin(), head.end(), read->begin()))
    return false;
  const Rows rows(read->begin() + static_cast<std::ptrdiff_t>(head.size()),
                  read->end());
  const auto row = [&](std::size_t i, const char* key) -> const std::string* {
    return rows[i].size() == 2 && rows[i][0] == key ? &rows[i][1] : nullptr;
  };
  const std::string* me = row(0, "me");
  const std::string* generator = row(1, "generator");
  const std::string* version = row(2, "version");
  const std::string* build = row(3, "build");
  const std::string* recorded = row(4, "uuid");
  const std::string* own = row(5, "db.uuid");
  return me && *me == KESTREL_PUBLISHER && generator &&
         *generator == platform::TextToUtf8(platform::NarrowToWide(
                           platform::ExecutableName())) &&
         version && *version == URoot::AppVersion() && build &&
         *build == context.build && recorded && *recorded == uid && own &&
         AllDigits(*own, 40);
}

bool TLite::InitMeta() {
  // Each statement runs whatever became of the ones before it.
  bool all = Exec(
      u"CREATE TABLE IF NOT EXISTS [meta] ([rowid] PRIMARY KEY,[value] TEXT);");
  all &= Exec(u"INSERT INTO [meta] VALUES('me','" KESTREL_PUBLISHER "');");
  all &= InsertMeta(u"generator", platform::ExecutableName());
  all &= InsertMeta(u"version", URoot::AppVersion());
  all &= InsertMeta(u"build", context_.build.empty()
                                  ? URoot::NowText("yyyy-MM-dd HH:nn:ss")
                                  : context_.build);
  all &= InsertMeta(u"uuid", context_.uid);
  all &= InsertMeta(u"db.uuid", NewUID(*context_.system));
  return all;
}

bool TLite::InsertMeta(std::u16string_view key, const std::string& value) {
  return Exec(u"INSERT INTO [meta] VALUES('" + std::u16string(key) + u"'," +
              SqlQuote(platform::NarrowToWide(value)) + u");");
}

bool TLite::Exec(const std::u16string& sql) {
  const TLiteKernel::Slots* engine = Engine();
  if (engine == nullptr) {
    Notify(u"Cannot load db.dll.");
    return false;
  }
  if (!opened_) {
    Notify(u"Cannot open database.");
    return false;
  }
  // What the engine stores is valid UTF-8, whatever bytes the executable's
  // name held.
  const std::string utf8 = platform::TextToUtf8(sql);
  char* raw_error = nullptr;
  const int result =
      engine->sqlite3_exec(handle_, utf8.c_str(), nullptr, nullptr, &raw_error);
  // The engine's error text goes back to the engine, also when a handler
  // throws.
  const auto free_error = engine->sqlite3_free;
  const std::unique_ptr<char, decltype(free_error)> error(raw_error,
                                                          free_error);
  const std::u16string error_text =
      error ? platform::CodePageToWide(error.get(), platform::kCodePageUtf8)
            : std::u16string();

  Notify(result == 0 ? u"OK" : error_text);
  last_log_ = platform::WideToNarrow(sql + u"\r\n" + error_text);
  last_failed_ = result != 0;
  return result == 0;
}

bool TLite::OpenConnection(const std::string& path) {
  const TLiteKernel::Slots* engine = Engine();
  if (engine == nullptr) return false;
  try {
    // The engine opens the file itself: it gets a form that reaches it.
    const std::string utf8 = URoot::WideToCodePage(
        platform::NarrowToWide(platform::EnginePath(path)),
        platform::kCodePageUtf8);
    return engine->sqlite3_open(utf8.c_str(), &handle_) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void TLite::CloseConnection() {
  // A failed open may still have left a connection behind: close it too.
  if (const TLiteKernel::Slots* engine = Engine())
    engine->sqlite3_close(handle_);
  handle_ = nullptr;
}

}  // namespace ULite
