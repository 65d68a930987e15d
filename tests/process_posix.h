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
};

RunResult RunKestrel(const std::string& exe, const RunOptions& options = {});

}  // namespace testing_support
