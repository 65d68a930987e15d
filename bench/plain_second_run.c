/* The floor for a second run of kestrel: a plain C program that does a
   second run's work and nothing more. Beside its own executable it opens
   db.dll, reads the stamp 384 bytes before its end, loads the file as
   kestrel does (RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND), looks up the
   engine's entry points (those of lite/EntryPoints.h), prints a report of
   the same length, opens and closes kestrel.db and unloads the engine. No
   trust rule, no compare, no checks: what is left is the cost of the
   system's loader and the engine itself.
   Usage: copy it beside a kestrel installation and run it without
   arguments (bench/run does). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* const kEntryPoints[] = {
    "sqlite3_open",          "sqlite3_close",          "sqlite3_exec",
    "sqlite3_free",          "sqlite3_prepare_v2",     "sqlite3_column_count",
    "sqlite3_column_name",   "sqlite3_column_bytes",   "sqlite3_column_blob",
    "sqlite3_column_text",   "sqlite3_bind_blob",      "sqlite3_step",
    "sqlite3_reset",         "sqlite3_finalize",       "sqlite3_backup_init",
    "sqlite3_backup_step",   "sqlite3_backup_remaining",
    "sqlite3_backup_pagecount", "sqlite3_backup_finish"};

int main(void) {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 32);
  if (length <= 0) return 1;
  path[length] = '\0';
  char* slash = strrchr(path, '/');
  if (slash == NULL) return 1;

  strcpy(slash + 1, "db.dll");
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info;
  unsigned char stamp[16];
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < 384 ||
      pread(fd, stamp, sizeof stamp, info.st_size - 384) != sizeof stamp)
    return 1;
  char by_fd[64];
  snprintf(by_fd, sizeof by_fd, "/proc/self/fd/%d", fd);
  void* engine = dlopen(by_fd, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (engine == NULL) return 1;
  for (size_t i = 0; i < sizeof kEntryPoints / sizeof *kEntryPoints; ++i)
    if (dlsym(engine, kEntryPoints[i]) == NULL) return 1;

  /* The report: the stamp as digits, between two rules. */
  char report[160] = "-------------------------------------------------\r\n  uuid=";
  char* at = report + strlen(report);
  for (size_t i = 0; i < sizeof stamp; ++i) at += sprintf(at, "%03u", stamp[i] % 100u);
  strcpy(at - 8, "\r\n-------------------------------------------------\r\n");
  if (write(1, report, strlen(report)) < 0) return 1;

  int (*open_db)(const char*, void**) =
      (int (*)(const char*, void**))dlsym(engine, "sqlite3_open");
  int (*close_db)(void*) = (int (*)(void*))dlsym(engine, "sqlite3_close");
  strcpy(slash + 1, "kestrel.db");
  void* db = NULL;
  if (open_db(path, &db) != 0) return 1;
  close_db(db);
  dlclose(engine);
  close(fd);
  return 0;
}
