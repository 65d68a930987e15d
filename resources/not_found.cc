// The error of a resource the executable does not carry, shared by the
// table lookup (Linux) and the system's resource loader (Windows).
#include <string>

#include "platform/platform.h"
#include "resources/resources.h"

namespace resources {

void ThrowNotFound(std::string_view type, std::string_view name) {
  throw runtime::ProgramError(
      "Resource error",
      "resource " + std::string(type) + "/" + std::string(name) + " not found",
      __builtin_return_address(0));
}

}  // namespace resources
