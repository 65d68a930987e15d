#include "lite/Trust.h"

#include <algorithm>
#include <string>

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
  platform::EngineFile file;
  // A run that has just published the file may still hold it for a moment:
  // wait for it to let go, but not for ever.
  platform::RetryWhile(system, [&] {
    file = platform::OpenEngineFile(path, kTrustRule);
    return file.sharing_violation();
  });
  return file;
}

}  // namespace ULite
