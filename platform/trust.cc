/*
 * Two stateless checks, one per permission model, each accept a file only when its owner passes
 * and no write permission reaches outsiders.
 */
#include "platform/trust.h"

#include <algorithm>

namespace platform {

bool TrustPosixFile(std::uint32_t file_owner, std::uint32_t mode,
                    std::uint32_t user,
                    std::optional<std::uint32_t> executable_owner) {
  constexpr std::uint32_t kGroupOrOtherWrite = 0020 | 0002;
  // An empty executable_owner compares unequal to every number, so it admits no further owner.
  const bool owner_trusted =
      file_owner == user || file_owner == 0 || file_owner == executable_owner;
  // Mode 0755 leaves 0 and passes; 0775 leaves 0020 and fails.
  return owner_trusted && (mode & kGroupOrOtherWrite) == 0;
}

bool TrustWindowsFile(Principal owner,
                      std::optional<std::span<const AccessEntry>> dacl) {
  if (owner == Principal::kOther || !dacl) return false;
  // A present but empty list passes: it grants nobody anything.
  return std::none_of(dacl->begin(), dacl->end(), [](const AccessEntry& e) {
    return e.who == Principal::kOther && (e.mask & kWriteRights) != 0;
  });
}

}  // namespace platform
