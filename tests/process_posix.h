// Running a program as a test needs it: with its standard output sent
// somewhere, as another user, under limits.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

enum class Stdout { kFile, kClosed, kFull, kBrokenPipe, kPipe };

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  Stdout out = Stdout::kFile;
  bool as_nobody = false;     // drop to an unprivileged user first
  long file_size_limit = -1;  // bytes a file may grow to; -1: no limit
  long address_space = -1;    // bytes of address space; -1: no limit
  long stack = -1;            // bytes the stack may grow to; -1: as it is
  int file_mode_mask = -1;    // the umask to run under; -1: this process's
  std::string cwd = {};       // the directory to run in; empty: this one
  bool remove_cwd = false;    // remove `cwd` once the run is in it
  // In a mount namespace of its own with an empty /proc; the run ends with
  // kNoNamespace where the system does not let this process make one.
  bool without_proc = false;
  // With a terminal of its own for its controlling terminal and standard
  // input: what reaches that terminal is added here.
  std::string* terminal = nullptr;
};

inline constexpr int kNoNamespace = 125;
// Why a test skips on kNoNamespace.
inline constexpr char kNoNamespaceReason[] =
    "no mount namespace of our own could be made here (that takes root, "
    "outside a chroot)";

RunResult RunKestrel(const std::string& exe, const RunOptions& options = {});

}  // namespace testing_support
