// Named blocks of raw bytes carried inside the executable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace resources {

struct Resource {
  std::string_view type;
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The resources this executable carries; each build links in the table
// that fits it.
std::span<const Resource> ProgramResources();

// The bytes of the resource `type`/`name`, letter case ignored in both.
// Throws platform::ProgramError when the executable does not carry it.
std::span<const std::uint8_t> FindResource(std::string_view type,
                                           std::string_view name);

// The same, or nothing when the executable does not carry it.
std::optional<std::span<const std::uint8_t>> LookUpResource(
    std::string_view type, std::string_view name);

// Raises the error of a resource that the executable does not carry, with
// the address of the lookup that wanted it.
[[noreturn]] __attribute__((noinline)) void ThrowNotFound(
    std::string_view type, std::string_view name);

}  // namespace resources
