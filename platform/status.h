// The result of a call to the system: success, or which call failed, on which
// path, with which error code. A caller decides by its kind; a test can tell
// which step failed and why.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The outcome of one call to the system.
class Status {
 public:
  // The outcomes a caller may want to act on; every other failure is
  // kFailed.
  enum class Kind {
    kOk,
    kExists,       // the name is taken
    kNotFound,     // nothing is there
    kUnsupported,  // the system or filesystem has no such call
    kBusy,         // someone else holds it, for longer than was waited
    kFailed,
  };

  Status() = default;  // success
  // A failure of `kind` in the step `call` on `path`, with `code`: errno on
  // POSIX, GetLastError() on Windows, 0 where the program itself stopped.
  Status(Kind kind, const char* call, std::string path, int code)
      : kind_(kind), call_(call), path_(std::move(path)), code_(code) {}

  // Whether the call succeeded.
  bool ok() const { return kind_ == Kind::kOk; }
  // What the constructor was given; kOk, "", "" and 0 for success.
  Kind kind() const { return kind_; }
  const char* call() const { return call_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }

  // The failure as one text, "<call> <path>: " (the path left out when
  // empty) and the system's text with the code, or for code 0 what kind of
  // failure it is; empty when ok.
  std::string ToString() const;

  // The `path` for the status of a move or a link: "<from> -> <to>".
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
