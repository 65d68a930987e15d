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
