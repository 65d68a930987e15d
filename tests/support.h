// Helpers shared by the tests: temporary directories, files, running the
// program, and reading databases through the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lite/ULite.h"

namespace testing_support {

// A fresh directory, removed with everything in it when the owner goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);  // any kind of entry
std::vector<std::string> ListDir(const std::string& dir);
void CopyExecutable(const std::string& from, const std::string& to);

// The engine image that the program carries, as the bytes it writes out.
std::string EngineImage();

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

// The rows that `sql` yields on the database at `path` (which must exist),
// read through an engine library of the tests' own.
std::vector<std::vector<std::string>> Query(const std::string& path,
                                            const std::string& sql);

// The 151 bytes a normal run prints for `uid`.
std::string Report(const std::string& uid);

}  // namespace testing_support
