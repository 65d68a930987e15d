/*
 * Finds a resource by scanning the table that ProgramResources supplies; FindResource wraps that
 * scan and throws where LookUpResource returns nothing.
 */
#include "resources/resources.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/platform.h"

namespace resources {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Names of different lengths are unequal. Taking unsigned char keeps negative values away from
  // tolower, which does not accept them.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

std::optional<std::span<const std::uint8_t>> LookUpResource(
    std::string_view type, std::string_view name) {
  for (const Resource& resource : ProgramResources()) {
    if (SameName(resource.type, type) && SameName(resource.name, name))
      return resource.bytes;
  }
  return std::nullopt;
}

std::span<const std::uint8_t> FindResource(std::string_view type,
                                           std::string_view name) {
  if (const auto bytes = LookUpResource(type, name)) return *bytes;
  ThrowNotFound(type, name);
}

}  // namespace resources
