// The parts of the platform layer that every system shares.
#include <algorithm>
#include <cstring>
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

bool EngineFile::Holds(std::span<const std::uint8_t> image,
                       std::span<const ByteRange> ranges) const {
  if (!open() || !trusted_ || size_ != image.size()) return false;
  const MappedFile mapped = Map();
  const std::span<const std::uint8_t> bytes = mapped.bytes();
  if (bytes.size() != image.size()) return false;
  for (const ByteRange& range : ranges) {
    if (range.offset > image.size() ||
        range.length > image.size() - range.offset ||
        std::memcmp(bytes.data() + range.offset, image.data() + range.offset,
                    range.length) != 0)
      return false;
  }
  return true;
}

bool EngineFile::ReadFromEnd(std::size_t from_end,
                             std::span<std::uint8_t> out) const {
  if (!open() || !trusted_ || size_ < from_end || out.size() > from_end)
    return false;
  return ReadAt(size_ - from_end, out);
}

}  // namespace platform
