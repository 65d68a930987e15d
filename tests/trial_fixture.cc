// Libraries that go wrong the moment they are loaded, each in one way
// (KESTREL_FIXTURE_FAULT), planted where the engine belongs.
#include <unistd.h>

#include <csignal>

namespace {

__attribute__((constructor)) void GoWrong() {
#if KESTREL_FIXTURE_FAULT == 1  // crashes
  std::raise(SIGSEGV);
#elif KESTREL_FIXTURE_FAULT == 2  // never returns
  for (;;) ::pause();
#elif KESTREL_FIXTURE_FAULT == 3  // warns on standard error, as loaders do
  static const char warning[] = "warning: something is odd\n";
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, warning, sizeof warning - 1);
#elif KESTREL_FIXTURE_FAULT == 4  // ends the process that loads it
  ::_exit(0);
#else
#error "KESTREL_FIXTURE_FAULT names the fault"
#endif
}

}  // namespace
