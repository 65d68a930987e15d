// The executable's resources, found by the system's resource loader.
#include <windows.h>
// windows.h would rename our FindResource to FindResourceA.
#undef FindResource

#include <string>

#include "platform/platform.h"
#include "resources/resources.h"

namespace resources {

std::optional<std::span<const std::uint8_t>> LookUpResource(
    std::string_view type, std::string_view name) {
  // Resource names and types compare without regard to letter case.
  const std::string type_text(type), name_text(name);
  HRSRC found = ::FindResourceA(nullptr, name_text.c_str(), type_text.c_str());
  if (found == nullptr) return std::nullopt;
  const DWORD size = ::SizeofResource(nullptr, found);
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (bytes == nullptr) return std::nullopt;
  return std::span(static_cast<const std::uint8_t*>(bytes), size);
}

std::span<const std::uint8_t> FindResource(std::string_view type,
                                           std::string_view name) {
  if (const auto bytes = LookUpResource(type, name)) return *bytes;
  ThrowNotFound(type, name);
}

}  // namespace resources
