// Which engine files may be loaded. Loading a library runs its code as
// whoever runs the program, so a file that someone else could have put in
// place, or could still change, is neither loaded nor read. This file only
// decides, over the facts the system gathers; it may call platform/ and
// nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"

namespace ULite {

// Whether `owner` may choose what the program loads: `user` (the user the
// program runs as), root, or the owner of the running executable, who can
// change the program anyway; `executable_owner` is asked only when the
// first two do not match. A symbolic link in the engine's place is followed
// only when its owner is such a one (its mode says nothing).
bool TrustPosixOwner(std::uint32_t owner, std::uint32_t user,
                     const platform::TrustRule::Owner& executable_owner);

// Whether a file with POSIX owner and mode bits may be loaded: when
// TrustPosixOwner trusts its owner and no one but the owner may write it
// (neither the group nor others write bit).
bool TrustPosixFile(std::uint32_t file_owner, std::uint32_t mode,
                    std::uint32_t user,
                    const platform::TrustRule::Owner& executable_owner);

// The rights that let someone change what a file holds or who may change
// it: FILE_WRITE_DATA, FILE_APPEND_DATA, DELETE, WRITE_DAC, WRITE_OWNER,
// and GENERIC_ALL and GENERIC_WRITE, which include them.
constexpr std::uint32_t kWriteRights =
    0x2u | 0x4u | 0x10000u | 0x40000u | 0x80000u | 0x10000000u | 0x40000000u;

// Whether a file with a Windows owner and DACL may be loaded: when its
// owner is anyone but kOther, and kOther is allowed no write right. `dacl`
// is nullopt for a file without a DACL, which everyone may write, and which
// is therefore never trusted.
bool TrustWindowsFile(
    platform::Principal owner,
    std::optional<std::span<const platform::AccessEntry>> dacl);

// The program's trust rule: the three judgements above, as the system's
// calls take them.
inline constexpr platform::TrustRule kTrustRule = {
    TrustPosixOwner, TrustPosixFile, TrustWindowsFile};

// The engine library file at `path`, opened and judged by kTrustRule. While
// another process holds it open with a sharing mode that lets nobody read
// it (Windows), it waits for it to let go, RetryWhile's time at most.
platform::EngineFile OpenEngineFile(const std::string& path,
                                    platform::System& system);

}  // namespace ULite
