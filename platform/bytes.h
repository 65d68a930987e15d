// A view of bytes, and a reader of a file's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace platform {

// A view of bytes that someone else owns.
using Bytes = std::span<const std::uint8_t>;

// Fills all of `out` from a file at `offset`; false when it cannot.
using Reader =
    std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

}  // namespace platform
