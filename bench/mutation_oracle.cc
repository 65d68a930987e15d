// The Linux oracle of the mutation campaign: a plain load of the file
// named, an in-memory database, a statement, close and unload. Linked like
// kestrel (the C library alone), so that the file finds in this process
// just what it would find in kestrel's.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 9;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  using Open = int (*)(const char*, void**);
  using Exec = int (*)(void*, const char*, void*, void*, char**);
  using Close = int (*)(void*);
  const auto open = reinterpret_cast<Open>(::dlsym(library, "sqlite3_open"));
  const auto exec = reinterpret_cast<Exec>(::dlsym(library, "sqlite3_exec"));
  const auto close = reinterpret_cast<Close>(::dlsym(library, "sqlite3_close"));
  if (!open || !exec || !close) return 3;
  void* db = nullptr;
  if (open(":memory:", &db) != 0) return 4;
  if (exec(db,
           "CREATE TABLE meta(rowid PRIMARY KEY, value TEXT);"
           "INSERT INTO meta VALUES('me','oracle');"
           "SELECT value FROM meta WHERE rowid='me';",
           nullptr, nullptr, nullptr) != 0)
    return 5;
  if (close(db) != 0) return 6;
  if (::dlclose(library) != 0) return 7;
  std::fputs("oracle passed\n", stdout);
  std::fflush(stdout);
  return 0;  // a fault at exit still shows in the status
}
