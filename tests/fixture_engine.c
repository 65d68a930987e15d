/* Small libraries that stand where the engine belongs and do to the
   process that loads them what a damaged one might. One of the macros
   below picks what. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
#if defined(CRASH_ON_LOAD)
  *(volatile int*)(ULONG_PTR)16 = 1;
#elif defined(HANG_ON_LOAD)
  for (;;) Sleep(1000);
#elif defined(PRINT_ON_LOAD)
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "loaded\n", 7, &written, NULL);
#elif defined(EXIT_ON_LOAD)
  ExitProcess(0); /* a clean end, before the trial did anything */
#endif
  return TRUE;
}

#if defined(CRASH_IN_OPEN)
/* What the program looks up, with an open that faults. */
__declspec(dllexport) int sqlite3_open(const char* name, void** db) {
  (void)name;
  *db = NULL;
  *(volatile int*)(ULONG_PTR)16 = 1;
  return 0;
}
#elif defined(WRITE_RELATIVE)
static void Leave(const char* name, const char* text) {
  DWORD written = 0;
  HANDLE file = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, text, (DWORD)lstrlenA(text), &written, NULL);
  CloseHandle(file);
}
/* What the program looks up, with an open that leaves files by relative
   names where it runs (one read-only, one in a directory of its own), adds
   "made in DIRECTORY" to the log that KESTREL_TEST_TRIALS names, and
   fails. */
__declspec(dllexport) int sqlite3_open(const char* name, void** db) {
  char log[MAX_PATH], line[MAX_PATH + 16] = "made in ";
  DWORD logged, where;
  (void)name;
  *db = NULL;
  Leave("left-by-the-child", "left");
  CreateDirectoryA("inside", NULL);
  Leave("inside\\left-too", "left");
  Leave("read-only", "left");
  SetFileAttributesA("read-only", FILE_ATTRIBUTE_READONLY);
  logged = GetEnvironmentVariableA("KESTREL_TEST_TRIALS", log, sizeof log);
  where = GetCurrentDirectoryA(MAX_PATH, line + 8);
  if (logged > 0 && logged < sizeof log && where > 0 && where < MAX_PATH) {
    lstrcatA(line, "\n");
    Leave(log, line);
  }
  return 1; /* SQLITE_ERROR */
}
#endif

#if defined(CRASH_IN_OPEN) || defined(WRITE_RELATIVE)
__declspec(dllexport) int sqlite3_close(void* db) {
  (void)db;
  return 0;
}
__declspec(dllexport) int sqlite3_exec(void* db, const char* sql, void* call,
                                       void* argument, char** error) {
  (void)db, (void)sql, (void)call, (void)argument, (void)error;
  return 0;
}
__declspec(dllexport) void sqlite3_free(void* p) { (void)p; }
#endif
