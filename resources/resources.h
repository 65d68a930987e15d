// Named blocks of raw bytes carried inside the executable: the engine
// image. It may call platform/: on Windows the blocks are resources of the
// executable, found through the resource loader
// (platform::ExecutableResource).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace resources {

// One carried block: its type, its name and its bytes.
struct Resource {
  std::string_view type;
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The resources this executable carries, on Linux: each build links in the
// table that fits it (the engine's, or an empty one). Windows builds have
// no such table.
std::span<const Resource> ProgramResources();

// The bytes of the resource `type`/`name`, letter case ignored in both.
// Throws runtime::ProgramError when the executable does not carry it.
std::span<const std::uint8_t> FindResource(std::string_view type,
                                           std::string_view name);

// The same, or nothing when the executable does not carry it.
std::optional<std::span<const std::uint8_t>> LookUpResource(
    std::string_view type, std::string_view name);

// Throws the ProgramError of a resource that the executable does not
// carry, with the address of the lookup that wanted it (never inlined, so
// that the address is its caller's).
[[noreturn]] __attribute__((noinline)) void ThrowNotFound(
    std::string_view type, std::string_view name);

}  // namespace resources
