// The parts of the platform layer that every system shares.
#include <utility>

#include "platform/platform.h"

namespace platform {

ProgramError::ProgramError(std::string kind, const std::string& message,
                           const void* address)
    : std::runtime_error(message), kind_(std::move(kind)), address_(address) {}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  return path.substr(DirectoryLength(path));
}

}  // namespace platform
