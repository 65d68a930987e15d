// TLite and TLiteRecordSet: the database object over an engine
// connection, and the statements that build a new database.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
    opened_ = connection_.emplace(context_.kernel, path).open();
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
  if (there) opened_ = connection_.emplace(context_.kernel, path).open();
}

TLite::~TLite() {
  record_set_->Clear();
  record_set_.reset();
  connection_.reset();
}

bool Connection::HasEngine(const TLiteKernel* kernel) {
  return EngineOf(kernel) != nullptr;
}

Connection::Connection(const TLiteKernel* kernel, const std::string& path)
    : engine_(EngineOf(kernel)) {
  if (engine_ == nullptr) return;
  try {
    // The engine opens the file itself: it gets a form that reaches it.
    const std::string utf8 = URoot::WideToCodePage(
        platform::NarrowToWide(platform::EnginePath(path)),
        platform::kCodePageUtf8);
    open_ = engine_->sqlite3_open(utf8.c_str(), &handle_) == 0;
  } catch (const std::exception&) {
    open_ = false;
  }
}

Connection::~Connection() {
  // A failed open may still have left a connection behind: closed too.
  if (engine_ != nullptr) engine_->sqlite3_close(handle_);
}

bool Connection::Run(const char* sql, std::u16string* error,
                     int (*row)(void*, int, char**, char**), void* rows) const {
  if (!open_) return false;
  char* raw_error = nullptr;
  const int result = engine_->sqlite3_exec(handle_, sql, row, rows,
                                           error ? &raw_error : nullptr);
  // The engine's error text goes back to the engine, also when a
  // conversion throws.
  const std::unique_ptr<char, decltype(engine_->sqlite3_free)> owned(
      raw_error, engine_->sqlite3_free);
  if (error)
    *error =
        owned ? platform::CodePageToWide(owned.get(), platform::kCodePageUtf8)
              : std::u16string();
  return result == 0;
}

bool RunMetaStatements(const LiteContext& context,
                       const std::function<bool(const std::u16string&)>& run) {
  const auto insert = [&run](std::u16string_view key,
                             const std::string& value) {
    return run(u"INSERT INTO [meta] VALUES('" + std::u16string(key) + u"'," +
               SqlQuote(platform::NarrowToWide(value)) + u");");
  };
  // Each statement runs whatever became of the ones before it; each value
  // is taken when its row is written.
  bool all = run(
      u"CREATE TABLE IF NOT EXISTS [meta] ([rowid] PRIMARY KEY,[value] TEXT);");
  all &= run(u"INSERT INTO [meta] VALUES('me','" KESTREL_PUBLISHER "');");
  all &= insert(u"generator", platform::ExecutableName());
  all &= insert(u"version", URoot::AppVersion());
  all &= insert(u"build", context.build.empty()
                              ? URoot::NowText("yyyy-MM-dd HH:nn:ss")
                              : context.build);
  all &= insert(u"uuid", context.uid);
  all &= insert(u"db.uuid", NewUID(*context.system));
  return all;
}

bool BuildDatabase(const std::string& path, const LiteContext& context) {
  const Connection db(context.kernel, path);
  if (!db.open()) return false;
  const auto run = [&db](const char* sql) { return db.Run(sql); };
  try {
    // The file is private until published, and its publisher syncs it
    // whole before that, so a journal on disk or a sync of the engine's
    // would only cost; the transaction is still undone in memory on
    // failure. Nor does the run then reach the engine's syncs, which its
    // trial, syncing nothing, never ran.
    // A statement can only fail here when the file cannot take it (the
    // engine may even have fallen back to reading only): such a database
    // would lack rows for good, so it is not kept.
    return run("PRAGMA journal_mode=MEMORY;") &&
           run("PRAGMA synchronous=OFF;") && run("BEGIN;") &&
           RunMetaStatements(context,
                             [&db](const std::u16string& sql) {
                               return db.Run(platform::TextToUtf8(sql).c_str());
                             }) &&
           run("COMMIT;");
  } catch (const std::exception&) {
    // No random bytes for db.uuid: no database with a made-up identity.
    return false;
  }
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
std::optional<Rows> Select(const Connection& db, const char* sql) {
  Rows rows;
  if (!db.Run(sql, nullptr, KeepRow, &rows)) return std::nullopt;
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
  if (EngineOf(&kernel) == nullptr || !BuildDatabase(path, context))
    return false;
  TLite opened(name, context);
  // A statement that fails, as a run meets one: its error text goes back
  // to the engine.
  if (!opened.Opened() || opened.Exec(u"SELECT * FROM [none];") ||
      opened.LastLog().find("no such table") == std::string::npos)
    return false;
  // Read under one lock: the engine's own check, the schema, the rows.
  const std::optional<Rows> read =
      Select(*opened.connection_,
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
  return RunMetaStatements(
      context_, [this](const std::u16string& sql) { return Exec(sql); });
}

bool TLite::Exec(const std::u16string& sql) {
  if (EngineOf(context_.kernel) == nullptr) {
    Notify(u"Cannot load db.dll.");
    return false;
  }
  if (!opened_) {
    Notify(u"Cannot open database.");
    return false;
  }
  // What the engine stores is valid UTF-8, whatever bytes the executable's
  // name held.
  std::u16string error_text;
  const bool ran =
      connection_->Run(platform::TextToUtf8(sql).c_str(), &error_text);
  Notify(ran ? u"OK" : error_text);
  last_log_ = platform::WideToNarrow(sql + u"\r\n" + error_text);
  last_failed_ = !ran;
  return ran;
}

}  // namespace ULite
