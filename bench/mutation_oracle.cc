// The Linux oracle of the mutation campaign: a plain load of the file
// named, an in-memory database, a statement, close and unload. With
// --as-run it loads as kestrel does (binding the library's own symbols
// first), looks up every entry point kestrel looks up, and runs statements of
// each kind that a run hands the engine, a failing one among them. Linked like
// kestrel (the C library alone), so that the file finds in this process just
// what it would find in kestrel's.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "lite/EntryPoints.h"

namespace {

using Open = int (*)(const char*, void**);
using Exec = int (*)(void*, const char*, void*, void*, char**);
using Close = int (*)(void*);
using Free = void (*)(void*);

constexpr const char* kPlain[] = {
    "CREATE TABLE meta(rowid PRIMARY KEY, value TEXT);"
    "INSERT INTO meta VALUES('me','oracle');"
    "SELECT value FROM meta WHERE rowid='me';"};

// The entry points kestrel looks up, each of them once.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define KESTREL_NAME(name) #name,
constexpr const char* kEntryPoints[] = {
    KESTREL_ENGINE_ENTRY_POINTS(KESTREL_NAME)};
#undef KESTREL_NAME
// NOLINTEND(cppcoreguidelines-macro-usage)

constexpr const char* kAsRun[] = {
    "PRAGMA journal_mode=MEMORY;",
    "BEGIN;",
    "CREATE TABLE IF NOT EXISTS [meta] ([rowid] PRIMARY KEY,[value] TEXT);",
    "INSERT INTO [meta] VALUES('me','oracle');",
    ("INSERT INTO [meta] "
     "VALUES('uuid','0000000000000000000000000000000000000000');"),
    "COMMIT;",
    "SELECT [value] FROM [meta] WHERE [rowid]='me';"};

}  // namespace

int main(int argc, char** argv) {
  const bool as_run = argc == 3 && std::strcmp(argv[1], "--as-run") == 0;
  if (argc != 2 && !as_run) return 9;
  void* library = ::dlopen(
      argv[argc - 1], RTLD_NOW | RTLD_LOCAL | (as_run ? RTLD_DEEPBIND : 0));
  if (!library) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  // Only the lookups matter here (as kestrel makes them), not what they find.
  if (as_run)
    for (const char* name : kEntryPoints)
      static_cast<void>(::dlsym(library, name));
  const auto open = reinterpret_cast<Open>(::dlsym(library, "sqlite3_open"));
  const auto exec = reinterpret_cast<Exec>(::dlsym(library, "sqlite3_exec"));
  const auto close = reinterpret_cast<Close>(::dlsym(library, "sqlite3_close"));
  const auto free = reinterpret_cast<Free>(::dlsym(library, "sqlite3_free"));
  // A file found wanting stays loaded: unloading it could fault and hide the
  // status that tells why, and the exit that follows releases it.
  // cppcheck-suppress resourceLeak
  if (!open || !exec || !close || !free) return 3;
  void* db = nullptr;
  // cppcheck-suppress resourceLeak
  if (open(":memory:", &db) != 0) return 4;
  if (as_run) {
    for (const char* sql : kAsRun)
      if (exec(db, sql, nullptr, nullptr, nullptr) != 0) return 5;
    char* error = nullptr;
    if (exec(db, "SELECT * FROM [none];", nullptr, nullptr, &error) != 1 ||
        error == nullptr)
      return 5;
    free(error);
  } else {
    for (const char* sql : kPlain)
      if (exec(db, sql, nullptr, nullptr, nullptr) != 0) return 5;
  }
  if (close(db) != 0) return 6;
  if (::dlclose(library) != 0) return 7;
  std::fputs("oracle passed\n", stdout);
  std::fflush(stdout);
  return 0;  // a fault at exit still shows in the status
}
