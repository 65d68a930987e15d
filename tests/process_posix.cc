#include "tests/process_posix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "tests/support.h"

namespace testing_support {

bool LibraryIsLoaded(const std::string& path) {
  // RTLD_NOLOAD makes this a question only: nothing gets loaded by asking. A handle that does come
  // back counts as a reference, hence the dlclose.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

RunResult RunKestrel(const std::string& exe, const RunOptions& options) {
  const Stdout mode = options.out;
  TempDir capture;
  const std::string out_path = capture / "out";
  const std::string err_path = capture / "err";
  int pipe_fds[2] = {-1, -1};
  if ((mode == Stdout::kBrokenPipe || mode == Stdout::kPipe) &&
      ::pipe(pipe_fds) != 0)
    throw std::runtime_error("pipe failed");
  if (mode == Stdout::kBrokenPipe) {
    ::close(pipe_fds[0]);  // no reader, ever
    pipe_fds[0] = -1;
  }
  // The terminal's other end, and its own end held here too, so that it
  // keeps what was written to it once the run is gone.
  int terminal = -1, held = -1;
  std::string terminal_name;
  if (options.terminal != nullptr) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
      throw std::runtime_error("no terminal to run on");
    terminal_name = ::ptsname(terminal);
    held = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held < 0) throw std::runtime_error("no terminal to run on");
  }

  // Everything the child needs is made before the fork: the parent may
  // have other threads, and the child must not allocate.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& arg : options.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int err =
        ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    switch (mode) {
      case Stdout::kFile:
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        break;
      case Stdout::kClosed:
        ::close(1);
        break;
      case Stdout::kFull:
        ::dup2(::open("/dev/full", O_WRONLY), 1);
        break;
      case Stdout::kBrokenPipe:
      case Stdout::kPipe:
        ::dup2(pipe_fds[1], 1);
        break;
    }
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (options.terminal != nullptr) {
      // A new session's first terminal becomes its controlling one.
      const int own =
          ::setsid() < 0 ? -1 : ::open(terminal_name.c_str(), O_RDWR);
      if (own < 0 || ::dup2(own, STDIN_FILENO) < 0) ::_exit(126);
    }
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // As a shell leaves it: the program must keep the signal from
      // ending it by itself.
      ::signal(SIGXFSZ, SIG_DFL);
    }
    // Private first, so that the empty /proc stays in this namespace.
    if (options.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
      ::_exit(kNoNamespace);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.remove_cwd && ::rmdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.file_mode_mask >= 0)
      ::umask(static_cast<mode_t>(options.file_mode_mask));
    if (options.as_nobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
         ::setuid(65534) != 0))
      ::_exit(126);
    // Last, so that nothing above runs short of them.
    if (options.stack >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.stack),
                         static_cast<rlim_t>(options.stack)};
      ::setrlimit(RLIMIT_STACK, &limit);
    }
    if (options.address_space >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.address_space),
                         static_cast<rlim_t>(options.address_space)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  RunResult result;
  if (mode == Stdout::kPipe) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (mode == Stdout::kFile) result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  if (options.terminal != nullptr) {
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
      options.terminal->append(buffer, static_cast<std::size_t>(n));
    ::close(held);
    ::close(terminal);
  }
  return result;
}

}  // namespace testing_support
