// Bytes as the platform layer hands them around.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace platform {

using Bytes = std::span<const std::uint8_t>;

// Fills `out` from a file at `offset`; false when it cannot.
using Reader =
    std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

}  // namespace platform
