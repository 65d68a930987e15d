// The installation UID: its 40 digits from the 16 stamp bytes, read from
// the trusted engine file.
#include "lite/ULite.h"

namespace ULite {

std::string LiteUID;

std::string FormatUID(std::span<const std::uint8_t, 16> b) {
  const auto little = [&](std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    // Walks down from the last byte, so the first ends up lowest: bytes 01 02 give 0x0201, 513.
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | b[at + i];
    return value;
  };
  const auto big = [&](std::size_t at) {
    std::uint32_t value = 0;
    // Here the first byte ends up highest: 00 00 01 02 gives 258.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | b[at + i];
    return value;
  };
  // Widened without sign, so that no field is ever negative.
  return URoot::ZeroPad("0000000000", std::int64_t{little(0, 4)}) +
         URoot::ZeroPad("00000", std::int64_t{little(4, 2)}) +
         URoot::ZeroPad("00000", std::int64_t{little(6, 2)}) +
         URoot::ZeroPad("0000000000", std::int64_t{big(8)}) +
         URoot::ZeroPad("0000000000", std::int64_t{big(12)});
}

std::string ReadUID(const platform::EngineFile& file) {
  std::array<std::uint8_t, 16> stamp{};
  if (file.size() < kStampDistance ||
      !file.Read(file.size() - kStampDistance, stamp))
    return kFailureUID;
  return FormatUID(stamp);
}

std::string NewUID(platform::System& system) {
  return FormatUID(system.NewGuid());
}

}  // namespace ULite
