// Which engine files the program treats as its own. Loading a library runs
// its code as whoever runs the program, so a file that someone else could
// have put in place, or could still change, is not loaded and not read.
// Pure decisions over what the system reports; each system's file gathers
// the facts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// Whether `owner` may choose what the program loads: `user` (the user the
// program runs as), root, or the owner of the running executable, who can
// change the program anyway. A symbolic link in the engine's place is
// followed only when its owner is such a one (its mode says nothing).
bool TrustPosixOwner(std::uint32_t owner, std::uint32_t user,
                     std::optional<std::uint32_t> executable_owner);

// A file with POSIX owner and mode bits: trusted when it belongs to `user`
// (the user the program runs as), to root, or to the owner of the running
// executable, who can change the program anyway; and when no one but its
// owner may write it (neither the group nor others write bit).
bool TrustPosixFile(std::uint32_t file_owner, std::uint32_t mode,
                    std::uint32_t user,
                    std::optional<std::uint32_t> executable_owner);

// Who a Windows security identifier stands for, as far as the rule cares.
enum class Principal {
  kCurrentUser,
  kSystem,
  kAdministrators,
  kTrustedInstaller,
  kExecutableOwner,
  kOther,
};

// An allow entry of a file's DACL that applies to the file itself.
struct AccessEntry {
  Principal who;
  std::uint32_t mask;  // the rights it grants
};

// The rights that let someone change what a file holds or who may change
// it: FILE_WRITE_DATA, FILE_APPEND_DATA, DELETE, WRITE_DAC, WRITE_OWNER,
// and GENERIC_ALL and GENERIC_WRITE, which include them.
constexpr std::uint32_t kWriteRights =
    0x2u | 0x4u | 0x10000u | 0x40000u | 0x80000u | 0x10000000u | 0x40000000u;

// A file with a Windows owner and DACL: trusted when its owner is the
// current user, SYSTEM, the Administrators group, TrustedInstaller or the
// owner of the executable, and no one else is allowed any write right.
// `dacl` is nullopt for a file without a DACL, which everyone may write.
bool TrustWindowsFile(Principal owner,
                      std::optional<std::span<const AccessEntry>> dacl);

}  // namespace platform
