// The parts of the platform layer that every system shares.
#include <algorithm>
#include <array>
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
  // Read, never mapped, so that a file cut short cannot fault here; the
  // largest range of the engine fits the buffer whole.
  std::array<std::uint8_t, 192 * 1024> buffer;
  for (const ByteRange& range : ranges) {
    if (range.offset > image.size() ||
        range.length > image.size() - range.offset)
      return false;
    for (std::uint64_t done = 0; done < range.length;) {
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size(), range.length - done));
      const std::uint64_t at = range.offset + done;
      const std::span<std::uint8_t> read = std::span(buffer).first(piece);
      if (!ReadAt(at, read) ||
          std::memcmp(read.data(), image.data() + at, piece) != 0)
        return false;
      done += piece;
    }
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
