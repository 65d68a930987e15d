// What became of a call to the system: nothing wrong, or which call failed,
// on what, and with the system's own error code, so that a caller can
// decide and a test can tell which step failed and why.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Status {
 public:
  // How a caller may want to react; everything else is kFailed.
  enum class Kind {
    kOk,
    kExists,       // the name is taken
    kNotFound,     // nothing is there
    kUnsupported,  // the system or filesystem has no such call
    kBusy,         // someone else holds it, for longer than was waited
    kFailed,
  };

  Status() = default;  // success
  // `call` names the step, `path` what it was on; `code` is errno on POSIX
  // and GetLastError() on Windows, 0 where the program itself found the
  // step could not go on.
  Status(Kind kind, const char* call, std::string path, int code)
      : kind_(kind), call_(call), path_(std::move(path)), code_(code) {}

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  const char* call() const { return call_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }

  // "<call> <path>: " and the system's text with the code (or, for code 0,
  // what kind of failure it is); empty when ok.
  std::string ToString() const;

  // The path of a status of a move or a link: both of its ends.
  static std::string MovePaths(std::string_view from, std::string_view to) {
    std::string paths(from);
    paths += " -> ";
    paths += to;
    return paths;
  }

 private:
  Kind kind_ = Kind::kOk;
  const char* call_ = "";
  std::string path_;
  int code_ = 0;
};

}  // namespace platform
