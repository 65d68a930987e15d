#include "lite/Trust.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ULite {

bool TrustPosixOwner(std::uint32_t owner, std::uint32_t user,
                     const platform::TrustRule::Owner& executable_owner) {
  // The executable's owner is looked up only when it can matter.
  return owner == user || owner == 0 || owner == executable_owner();
}

bool TrustPosixFile(std::uint32_t file_owner, std::uint32_t mode,
                    std::uint32_t user,
                    const platform::TrustRule::Owner& executable_owner) {
  constexpr std::uint32_t kGroupOrOtherWrite = 0020 | 0002;
  return (mode & kGroupOrOtherWrite) == 0 &&
         TrustPosixOwner(file_owner, user, executable_owner);
}

bool TrustWindowsFile(
    platform::Principal owner,
    std::optional<std::span<const platform::AccessEntry>> dacl) {
  using platform::Principal;
  if (owner == Principal::kOther || !dacl) return false;
  return std::none_of(
      dacl->begin(), dacl->end(), [](const platform::AccessEntry& e) {
        return e.who == Principal::kOther && (e.mask & kWriteRights) != 0;
      });
}

platform::EngineFile OpenEngineFile(const std::string& path,
                                    platform::System& system) {
  // The paths whose files this process has waited for in vain: somebody
  // keeps them open, and the run opens them again (once more after making
  // sure that one is there) only to find them still held.
  static std::mutex lock;
  static std::vector<std::string> waited_in_vain;
  const auto waited = [&path] {
    const std::lock_guard<std::mutex> locked(lock);
    return std::find(waited_in_vain.begin(), waited_in_vain.end(), path) !=
           waited_in_vain.end();
  };
  platform::EngineFile file;
  const auto held_elsewhere = [&] {
    file = platform::OpenEngineFile(path, kTrustRule);
    return file.held_elsewhere();
  };
  // A run that has just published the file may still hold it for a moment:
  // wait for it to let go, but not for ever.
  if (waited()) {
    held_elsewhere();
  } else if (!platform::RetryWhile(system, held_elsewhere)) {
    const std::lock_guard<std::mutex> locked(lock);
    waited_in_vain.push_back(path);
  }
  return file;
}

}  // namespace ULite
