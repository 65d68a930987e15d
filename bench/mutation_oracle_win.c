/* The Windows oracle of the mutation campaign: a plain load of the file
   named, an in-memory database, a statement, close and unload. Built by
   scripts/mutation-campaign with MinGW-w64 and run under Wine. */
#include <stdio.h>
#include <windows.h>

typedef int (*Open)(const char*, void**);
typedef int (*Exec)(void*, const char*, void*, void*, char**);
typedef int (*Close)(void*);

int main(int argc, char** argv) {
  /* No dialog for a file that fails to load: a status instead. */
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  if (argc != 2) return 9;
  HMODULE library =
      LoadLibraryExA(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) return 2;
  Open open = (Open)(void*)GetProcAddress(library, "sqlite3_open");
  Exec exec = (Exec)(void*)GetProcAddress(library, "sqlite3_exec");
  Close close = (Close)(void*)GetProcAddress(library, "sqlite3_close");
  if (!open || !exec || !close) return 3;
  void* db = NULL;
  if (open(":memory:", &db) != 0) return 4;
  if (exec(db,
           "CREATE TABLE meta(rowid PRIMARY KEY, value TEXT);"
           "INSERT INTO meta VALUES('me','oracle');"
           "SELECT value FROM meta WHERE rowid='me';",
           NULL, NULL, NULL) != 0)
    return 5;
  if (close(db) != 0) return 6;
  if (!FreeLibrary(library)) return 7;
  fputs("oracle passed\n", stdout);
  fflush(stdout);
  return 0;
}
