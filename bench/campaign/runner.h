// Running a program as a real process: in a directory of its own, its output
// into files, its process group killed at a deadline, and the processes it
// left behind found and killed. Guards that no run outlives the campaign;
// calls only the standard library and POSIX.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace campaign {

// How one run ended, and what it printed.
struct RunResult {
  bool timed_out = false;
  int status = 0;  // from waitpid
  std::string out, err;
  pid_t pid = 0;
};

// "timeout", "SIGSEGV" and the like, or "exit N".
std::string DescribeStatus(const RunResult& r);

// Runs argv in dir, output into files under scratch, killed (with its
// process group) after timeout seconds; extra_env goes before the
// environment inherited.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& scratch, double timeout,
              const std::vector<std::string>& extra_env = {});

// Processes still running an executable of dir (a trial child that
// outlived a killed run): killed, and counted.
int KillLeftOverProcesses(const std::string& dir);

}  // namespace campaign
