// The parts of the platform layer that every system shares.
#include <utility>

#include "platform/platform.h"
#include "platform/temp_names.h"

namespace platform {
namespace {

constexpr std::string_view kTempMark = ".tmp-";

}  // namespace

ProgramError::ProgramError(std::string kind, const std::string& message,
                           const void* address)
    : std::runtime_error(message), kind_(std::move(kind)), address_(address) {}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  return path.substr(DirectoryLength(path));
}

std::string TempName(const std::string& target, unsigned long pid, unsigned n) {
  return target + std::string(kTempMark) + std::to_string(pid) + "-" +
         std::to_string(n);
}

unsigned long TempOwner(std::string_view entry, std::string_view target_name) {
  if (!entry.starts_with(target_name)) return 0;
  entry.remove_prefix(target_name.size());
  if (!entry.starts_with(kTempMark)) return 0;
  entry.remove_prefix(kTempMark.size());
  unsigned long pid = 0;
  std::size_t digits = 0;
  for (; digits < entry.size() && digits < 9 && entry[digits] >= '0' &&
         entry[digits] <= '9';
       ++digits)
    pid = pid * 10 + static_cast<unsigned long>(entry[digits] - '0');
  return digits > 0 && digits < entry.size() && entry[digits] == '-' ? pid : 0;
}

}  // namespace platform
