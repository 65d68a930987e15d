// The executable's resources, found by the system's resource loader.
#include "platform/platform.h"
#include "resources/resources.h"

namespace resources {

std::optional<std::span<const std::uint8_t>> LookUpResource(
    std::string_view type, std::string_view name) {
  return platform::ExecutableResource(type, name);
}

std::span<const std::uint8_t> FindResource(std::string_view type,
                                           std::string_view name) {
  if (const auto bytes = LookUpResource(type, name)) return *bytes;
  ThrowNotFound(type, name);
}

}  // namespace resources
