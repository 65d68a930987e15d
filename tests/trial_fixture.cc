// Libraries that go wrong when loaded or used, each in one way
// (KESTREL_FIXTURE_FAULT), planted where the engine belongs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Adds this process's id to the file that KESTREL_FIXTURE_PIDS names, so
// that a test can tell whether the process is gone.
[[maybe_unused]] void NoteProcess() {
  const char* list = std::getenv("KESTREL_FIXTURE_PIDS");
  if (list == nullptr) return;
  const int fd = ::open(list, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::dprintf(fd, "%d\n", static_cast<int>(::getpid()));
  ::close(fd);
}

// Leaves a process in a session of its own, started twice over, so that
// nothing but a subreaper is its parent; noted before the one between
// goes, holding the output it was given.
[[maybe_unused]] void LeaveAProcess() {
  const pid_t between = ::fork();
  if (between == 0) {
    ::setsid();
    if (::fork() == 0) {
      NoteProcess();
      ::alarm(60);  // should it outlive the test, not for ever
      for (;;) ::pause();
    }
    ::usleep(100000);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(between, &status, 0);
}

// One of `left` generations of processes, each in a session of its own and
// the parent of the next; the last tells `ready` once all are noted.
[[maybe_unused]] [[noreturn]] void Generation(int left, int ready) {
  ::setsid();
  NoteProcess();
  ::alarm(60);  // should it outlive the test, not for ever
  if (left > 1 && ::fork() == 0) Generation(left - 1, ready);
  if (left == 1) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(ready, &byte, 1);
  }
  for (;;) ::pause();
}

__attribute__((constructor)) void GoWrong() {
#if KESTREL_FIXTURE_FAULT == 1  // crashes
  std::raise(SIGSEGV);
#elif KESTREL_FIXTURE_FAULT == 2   // never returns
  NoteProcess();
  for (;;) ::pause();
#elif KESTREL_FIXTURE_FAULT == 3   // warns on standard error, as loaders do
  static const char warning[] = "warning: something is odd\n";
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, warning, sizeof warning - 1);
#elif KESTREL_FIXTURE_FAULT == 4   // ends the process that loads it
  ::_exit(0);
#elif KESTREL_FIXTURE_FAULT == 5   // leaves a process in a session of its own
  LeaveAProcess();
#elif KESTREL_FIXTURE_FAULT == 6   // an engine that fails only on disk
  // See the entry points below.
#elif KESTREL_FIXTURE_FAULT == 7   // a working engine that warns on loading
  static const char warning[] = "warning: something is odd\n";
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, warning, sizeof warning - 1);
#elif KESTREL_FIXTURE_FAULT == 8   // writes to the terminal, then crashes
  const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
  if (tty >= 0) {
    static const char note[] = "written on the terminal\n";
    [[maybe_unused]] const ssize_t written =
        ::write(tty, note, sizeof note - 1);
    ::close(tty);
  }
  std::raise(SIGSEGV);
#elif KESTREL_FIXTURE_FAULT == 9   // a working engine that litters
  // See sqlite3_open below.
#elif KESTREL_FIXTURE_FAULT == 10  // leaves three generations of processes
  // Ending the first lets the second come to a subreaper, and so on: only
  // one round of ending after another reaches the last. Loading goes on
  // once all of them are noted.
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  if (::fork() == 0) Generation(3, ready[1]);
  char byte = 0;
  [[maybe_unused]] const ssize_t got = ::read(ready[0], &byte, 1);
#elif KESTREL_FIXTURE_FAULT == 11  // says far more than a pipe holds
  // Noted as it starts and again once all of it was written: a reader that
  // stops reading leaves it waiting in a write.
  NoteProcess();
  static char line[4096];
  std::memset(line, 'w', sizeof line - 1);
  line[sizeof line - 1] = '\n';
  bool written = true;
  for (int i = 0; i < 1024 && written; ++i)  // 4 MiB
    written = ::write(STDERR_FILENO, line, sizeof line) ==
              static_cast<ssize_t>(sizeof line);
  if (written) NoteProcess();
#elif KESTREL_FIXTURE_FAULT == 12  // a working engine that leaves a process
  LeaveAProcess();
#elif KESTREL_FIXTURE_FAULT == 13  // closes its output, then takes its time
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  ::usleep(300000);
#elif KESTREL_FIXTURE_FAULT == 14  // loses a row it said it stored
  // See sqlite3_exec below.
#elif KESTREL_FIXTURE_FAULT == 15  // stores another schema than it was given
  // See sqlite3_exec below.
#else
#error "KESTREL_FIXTURE_FAULT names the fault"
#endif
}

}  // namespace

#if KESTREL_FIXTURE_FAULT == 7 || KESTREL_FIXTURE_FAULT == 9 ||   \
    KESTREL_FIXTURE_FAULT == 12 || KESTREL_FIXTURE_FAULT == 14 || \
    KESTREL_FIXTURE_FAULT == 15
// What the program looks up, passed on to the system's engine.
struct sqlite3;
namespace {
template <typename Function>
Function Engine(const char* name) {
  static void* const library =
      ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  return reinterpret_cast<Function>(::dlsym(library, name));
}
}  // namespace
extern "C" {
__attribute__((visibility("default"))) int sqlite3_open(const char* name,
                                                        sqlite3** db) {
#if KESTREL_FIXTURE_FAULT == 9
  // A directory beside every database it opens, as a damaged engine made.
  ::mkdir((std::string(name) + "-wal").c_str(), 0755);
#endif
  return Engine<int (*)(const char*, sqlite3**)>("sqlite3_open")(name, db);
}
__attribute__((visibility("default"))) int sqlite3_close(sqlite3* db) {
  return Engine<int (*)(sqlite3*)>("sqlite3_close")(db);
}
__attribute__((visibility("default"))) int sqlite3_exec(
    sqlite3* db, const char* sql, int (*call)(void*, int, char**, char**),
    void* argument, char** error) {
#if KESTREL_FIXTURE_FAULT == 14
  // Every statement says it succeeded; the last row never arrives.
  if (std::strstr(sql, "'db.uuid'") != nullptr) return 0;
#elif KESTREL_FIXTURE_FAULT == 15
  // The table is made, but its text keeps a stray space.
  std::string changed = sql;
  if (const std::size_t at = changed.find("TEXT)");
      changed.rfind("CREATE TABLE", 0) == 0 && at != std::string::npos)
    changed.insert(at + 4, " ");
  sql = changed.c_str();
#endif
  return Engine<int (*)(sqlite3*, const char*,
                        int (*)(void*, int, char**, char**), void*, char**)>(
      "sqlite3_exec")(db, sql, call, argument, error);
}
__attribute__((visibility("default"))) void sqlite3_free(void* p) {
  Engine<void (*)(void*)>("sqlite3_free")(p);
}
}
#endif

#if KESTREL_FIXTURE_FAULT == 6
// What the program looks up, working on a database held in memory and
// crashing on one on disk: damage that only a database on disk reveals.
extern "C" {
struct sqlite3;
__attribute__((visibility("default"))) int sqlite3_open(const char* name,
                                                        sqlite3** db) {
  if (std::strcmp(name, ":memory:") != 0) std::raise(SIGSEGV);
  static char handle;
  *db = reinterpret_cast<sqlite3*>(&handle);
  return 0;
}
__attribute__((visibility("default"))) int sqlite3_close(sqlite3*) { return 0; }
__attribute__((visibility("default"))) int sqlite3_exec(sqlite3*,
                                                        const char* sql, void*,
                                                        void*, char** error) {
  // A table that is not there is the one error a trial meets.
  if (std::strstr(sql, "[none]") == nullptr) return 0;
  if (error != nullptr) *error = static_cast<char*>(std::malloc(8));
  return 1;
}
__attribute__((visibility("default"))) void sqlite3_free(void* p) {
  std::free(p);
}
}
#endif
