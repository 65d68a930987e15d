// Linux: child processes, ended with everything they started.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace platform {

struct ChildProcess::State {
  System* system = nullptr;  // its maker, which waits for it to end
  pid_t pid = -1;
  File said;   // the reading end of the child's output
  File ended;  // readable once the child has ended (a pidfd); may be absent
  std::chrono::steady_clock::time_point deadline;
  // What this process was before the child, given back once it is gone.
  int was_subreaper = 0;
  void (*was_on_child)(int) = SIG_DFL;
  bool exited = false;    // Wait saw it end: there is nothing to kill
  bool finished = false;  // EndAll has run
  bool all_ended = false;
};

namespace {

// The child's side: its standard output and error lead to the pipe `said`,
// its input to nothing.
[[noreturn]] void RunChild(System& system, ChildWork work,
                           const EngineFile& file, const std::string& database,
                           int said, int workdir, pid_t parent,
                           std::chrono::milliseconds lifetime) {
  // It never outlives the run, nor its lifetime, should the run be killed
  // or stopped while it waits.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
    ::_exit(1);
  ::alarm(static_cast<unsigned>(
      std::max<std::int64_t>(1, (lifetime.count() + 999) / 1000)));
  // Nor does it reach the run's terminal: a session of its own has none.
  if (::setsid() < 0) ::_exit(1);
  // Nor does a crash leave a core file, whatever `ulimit -c` allows: a
  // process that may not be dumped is not handed to a core_pattern pipe
  // either, which takes no heed of the limit.
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      ::prctl(PR_SET_DUMPABLE, 0) != 0)
    ::_exit(1);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
      ::dup2(said, STDOUT_FILENO) < 0 || ::dup2(said, STDERR_FILENO) < 0 ||
      ::fchdir(workdir) != 0)
    ::_exit(1);
  // _exit: the exit handlers and buffers are the parent's, not the child's.
  ::_exit(work(system, file, database));
}

// A directory made at `path` for a child to work in, and removed at once:
// held open, it stays the child's working directory, where nothing can be
// made by a relative name (a removed directory takes no new entries, not
// even from root), and nothing of it is left once the child is gone.
// Invalid when it cannot be made, or not removed.
File RemovedDirectory(const std::string& path) {
  const std::size_t cut = DirectoryLength(path);
  const std::string name = path.substr(cut);
  const File parent = OpenDirectory(path.substr(0, cut));
  if (!parent.valid() || name.empty()) return {};
  const int at = Fd(parent);
  // A link or anything else in its place fails it: the name is taken. Its
  // maker may search it whatever the umask (the child's fchdir needs that);
  // the program runs on one thread.
  const mode_t umask_was = ::umask(S_IRWXG | S_IRWXO);
  const int made_it = ::mkdirat(at, name.c_str(), S_IRWXU);
  ::umask(umask_was);
  if (made_it != 0) return {};
  File made(::openat(at, name.c_str(),
                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {
  }, named{};
  // Only the directory just made, and still under its name: not one that
  // another put in its place meanwhile.
  const bool ours =
      made.valid() && ::fstat(Fd(made), &held) == 0 &&
      held.st_uid == ::geteuid() &&
      ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(held, named);
  if (!ours || ::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) return {};
  return made;
}

// The processes whose parent this one is: those it started and those
// orphaned below them, which come to it as their subreaper. Nullopt when
// the system cannot tell.
std::optional<std::vector<pid_t>> Children() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children",
                static_cast<int>(::getpid()));
  const File list(::open(path, O_RDONLY | O_CLOEXEC));
  if (!list.valid()) return std::nullopt;
  std::string text;
  char piece[512];
  for (;;) {
    const ssize_t got = ::read(Fd(list), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(piece, static_cast<std::size_t>(got));
  }
  std::vector<pid_t> pids;
  const char* at = text.c_str();
  char* end = nullptr;
  for (long pid = std::strtol(at, &end, 10); end != at;
       at = end, pid = std::strtol(at, &end, 10))
    pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Reaps every child that has ended; false once there are none left.
bool ReapEnded() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0)
      return errno != ECHILD;
    if (info.si_pid == 0) return true;  // the rest still run
  }
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (state_) EndAll();
}

std::optional<ChildProcess> StartChild(System& system, ChildWork work,
                                       const EngineFile& file,
                                       const std::string& database,
                                       const std::string& workdir,
                                       std::chrono::milliseconds time,
                                       std::chrono::milliseconds lifetime) {
  // Made before anything else is changed, so that a failure leaves nothing
  // to give back; this process's copy goes once the child has its own.
  const File directory = RemovedDirectory(workdir);
  if (!directory.valid()) return std::nullopt;
  auto state = std::make_unique<ChildProcess::State>();
  state->system = &system;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  state->said = File(ends[0]);
  File writer(ends[1]);
  // Whatever the child leaves behind comes to this process when the child
  // ends, in any group or session, to be ended in turn. A SIGCHLD ignored
  // by whoever started the program would reap children unseen.
  ::prctl(PR_GET_CHILD_SUBREAPER, &state->was_subreaper);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::nullopt;
  state->was_on_child = std::signal(SIGCHLD, SIG_DFL);
  const pid_t parent = ::getpid();
  state->deadline = std::chrono::steady_clock::now() + time;
  const pid_t pid = ::fork();
  if (pid == 0)
    RunChild(system, work, file, database, ends[1], Fd(directory), parent,
             lifetime);
  ChildProcess child(std::move(state));
  if (pid < 0) return std::nullopt;  // gives back what it changed
  child.state_->pid = pid;
  writer.Close();
  // Tells the moment it ends, though a process it started still holds the
  // pipe. Kernels before 5.3 have no such descriptor: it is then polled.
  child.state_->ended =
      File(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(Fd(child.state_->said), F_SETFL, O_NONBLOCK);
  return child;
}

std::optional<unsigned long> ChildProcess::Wait(std::size_t limit,
                                                std::string& said) {
  const int reader = Fd(state_->said);
  bool open = true;
  const auto read_waiting = [&] {
    char piece[256];
    for (;;) {
      const ssize_t got = ::read(reader, piece, sizeof piece);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) open = false;
      if (got <= 0) return;
      said.append(piece, static_cast<std::size_t>(got));
      if (said.size() > limit) return;
    }
  };
  const auto has_ended = [&]() -> std::optional<unsigned long> {
    siginfo_t info{};
    // Looked at, not reaped: EndAll reaps it with whatever it left.
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != state_->pid)
      return std::nullopt;
    return info.si_code == CLD_EXITED
               ? static_cast<unsigned long>(info.si_status)
               : 256ul + info.si_status;
  };
  for (;;) {
    if (const std::optional<unsigned long> status = has_ended()) {
      state_->exited = true;
      if (open) read_waiting();  // what it wrote before it ended
      return status;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        state_->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || said.size() > limit) return std::nullopt;
    // A pipe whose writers are gone reports POLLHUP whatever is asked: it
    // is left out, or this process would spin while the child ends, and on
    // a CPU they share keep it from ending until its time slice is up.
    pollfd ready[2] = {{open ? reader : -1, POLLIN, 0},
                       {Fd(state_->ended), POLLIN, 0}};
    // Without a descriptor for its end, look again every millisecond.
    const int wait = state_->ended.valid()
                         ? static_cast<int>(left.count())
                         : static_cast<int>(std::min<long>(left.count(), 1));
    if (::poll(ready, state_->ended.valid() ? 2 : 1, wait) < 0 &&
        errno != EINTR)
      return std::nullopt;
    if (ready[0].revents != 0) read_waiting();
  }
}

bool ChildProcess::EndAll() noexcept {
  State& state = *state_;
  if (state.finished) return state.all_ended;
  state.finished = true;
  bool all_ended = true;
  if (state.pid > 0) {
    if (!state.exited) ::kill(state.pid, SIGKILL);
    // Each round ends the children this process has now; what they leave
    // comes to it as their subreaper, to be ended in the next round.
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (ReapEnded()) {
      const std::optional<std::vector<pid_t>> children = Children();
      if (!children || std::chrono::steady_clock::now() > give_up) {
        all_ended = false;  // cannot be found, or will not go: left as is
        break;
      }
      for (const pid_t other : *children) ::kill(other, SIGKILL);
      state.system->Sleep(std::chrono::milliseconds(1));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, state.was_subreaper);
  if (state.was_on_child != SIG_ERR) std::signal(SIGCHLD, state.was_on_child);
  state.all_ended = all_ended;
  return all_ended;
}

// A child here is a fork; the program never starts anew for one.
std::optional<int> RunAsChild(System&, ChildWork, const TrustRule&) {
  return std::nullopt;
}

}  // namespace platform
