/*
 * Each file check passes only if the owner is accepted and nobody outside the accepted set can
 * write.
 */
#include "platform/trust.h"

#include <algorithm>

namespace platform {

bool TrustPosixOwner(std::uint32_t owner, std::uint32_t user,
                     std::optional<std::uint32_t> executable_owner) {
  // An empty `executable_owner` equals no number, so an unknown one admits nobody.
  return owner == user || owner == 0 || owner == executable_owner;
}

bool TrustPosixFile(std::uint32_t file_owner, std::uint32_t mode,
                    std::uint32_t user,
                    std::optional<std::uint32_t> executable_owner) {
  constexpr std::uint32_t kGroupOrOtherWrite = 0020 | 0002;
  // 0644 leaves 0 and passes; 0664 leaves 0020 and fails.
  return TrustPosixOwner(file_owner, user, executable_owner) &&
         (mode & kGroupOrOtherWrite) == 0;
}

bool TrustWindowsFile(Principal owner,
                      std::optional<std::span<const AccessEntry>> dacl) {
  if (owner == Principal::kOther || !dacl) return false;
  // A DACL without entries passes, unlike a missing one, since it grants nobody anything.
  return std::none_of(dacl->begin(), dacl->end(), [](const AccessEntry& e) {
    return e.who == Principal::kOther && (e.mask & kWriteRights) != 0;
  });
}

}  // namespace platform
