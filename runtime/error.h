// The error a run lets escape, reported at its end. It includes nothing of
// the tree, so that platform/, which raises it where the system has no
// random bytes, needs nothing else of runtime/.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace runtime {

// An error with its kind and the code address that raised it (null when
// none), for the report at the end of a run.
class ProgramError : public std::runtime_error {
 public:
  ProgramError(std::string kind, const std::string& message,
               const void* address)
      : std::runtime_error(message),
        kind_(std::move(kind)),
        address_(address) {}
  const std::string& kind() const { return kind_; }
  const void* address() const { return address_; }

 private:
  std::string kind_;
  const void* address_;
};

}  // namespace runtime
