// Starting, timing out and cleaning up after the campaign's processes;
// calls bytes.h and POSIX.
#include "bench/campaign/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench/campaign/bytes.h"

extern char** environ;

namespace campaign {

std::string DescribeStatus(const RunResult& r) {
  if (r.timed_out) return "timeout";
  if (WIFSIGNALED(r.status)) {
    const char* n = sigabbrev_np(WTERMSIG(r.status));
    return std::string("SIG") +
           (n ? n : std::to_string(WTERMSIG(r.status)).c_str());
  }
  return "exit " + std::to_string(WEXITSTATUS(r.status));
}

RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& scratch, double timeout,
              const std::vector<std::string>& extra_env) {
  const std::string out_path = scratch + "/stdout",
                    err_path = scratch + "/stderr";
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> env;
  env.reserve(env_store.size() + 1);
  for (std::string& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP |
                                      POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  RunResult r;
  // Another thread's child may hold a just-written executable open for a
  // moment, until its own exec closes it.
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    error =
        posix_spawn(&r.pid, args[0], &actions, &attr, args.data(), env.data());
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " +
                             std::strerror(error));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    const pid_t w = ::waitpid(r.pid, &r.status, WNOHANG);
    if (w == r.pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-r.pid, SIGKILL);
      ::waitpid(r.pid, &r.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.out = ReadText(out_path);
  r.err = ReadText(err_path);
  return r;
}

int KillLeftOverProcesses(const std::string& dir) {
  int found = 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"),
                                                 ::closedir);
  if (!proc) return 0;
  // readdir is safe on a stream of one's own; readdir_r is deprecated.
  // cppcheck-suppress readdirCalled
  while (const dirent* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char link[4096];
    const std::string p = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (std::string(link).rfind(dir + "/", 0) == 0) {
      ::kill(std::atoi(e->d_name), SIGKILL);
      ++found;
    }
  }
  return found;
}

}  // namespace campaign
