// Whose engine files are trusted, on either system, as tables of owners,
// modes and access entries.
#include "lite/Trust.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using platform::AccessEntry;
using platform::Principal;

// Two tables of invented files are put to the trust rules, one for POSIX and one for Windows, and
// each verdict is compared with the row's `trusted`. The tests create no file: owners, modes and
// access entries are passed in as plain values. The POSIX rule takes the executable's owner as a
// callback, which lets the test count how often it is asked for. The Windows rule takes accounts
// already sorted into Principal values.
TEST(TrustPosixFile, OwnerMustBeUsRootOrTheExecutablesOwnerAndOnlyItWrites) {
  constexpr std::uint32_t kUser = 1000;
  struct Case {
    const char* what;
    std::uint32_t owner;
    // A full st_mode in octal: 0100000 marks a regular file, and the last nine bits are the
    // permissions. 0100664 carries the group's write bit 020 and 0100646 the others' 002; either
    // refuses a file whose owner alone would pass.
    std::uint32_t mode;
    std::uint32_t user;
    // Empty when the owner is unknown. Only the user and root are then left to match, so owner
    // 65534 is refused for user 1000.
    std::optional<std::uint32_t> executable_owner;
    bool trusted;
  } cases[] = {
      {"ours, read by all", kUser, 0100644, kUser, kUser, true},
      {"ours, private", kUser, 0100600, kUser, 4321, true},
      {"ours, executable", kUser, 0100755, kUser, std::nullopt, true},
      {"ours, group may write", kUser, 0100664, kUser, kUser, false},
      {"ours, others may write", kUser, 0100646, kUser, kUser, false},
      {"ours, everyone may write", kUser, 0100777, kUser, kUser, false},
      {"root's, run by a user", 0, 0100644, kUser, kUser, true},
      {"root's, group may write", 0, 0100664, kUser, 0, false},
      {"the executable owner's, run by another user", 1001, 0100644, kUser,
       1001, true},
      {"planted by nobody, run by root", 65534, 0100644, 0, 0, false},
      {"planted by nobody, executable owner unknown", 65534, 0100644, kUser,
       std::nullopt, false},
      {"another user's", 1002, 0100600, kUser, 1001, false},
  };
  for (const Case& c : cases) {
    // Starts at zero for each row, since the callback counts into it by reference.
    int lookups = 0;
    const platform::TrustRule::Owner executable_owner = [&] {
      ++lookups;
      return c.executable_owner;
    };
    EXPECT_EQ(ULite::TrustPosixFile(c.owner, c.mode, c.user, executable_owner),
              c.trusted)
        << c.what;
    // Looking the executable's owner up costs a system call: a file of the
    // user's or root's does without.
    if (c.owner == c.user || c.owner == 0) {
      EXPECT_EQ(lookups, 0) << c.what;
    }
  }
}

TEST(TrustWindowsFile, OwnerMustBeTrustedAndNoOneElseMayWrite) {
  constexpr std::uint32_t kRead = 0x00120089;         // FILE_GENERIC_READ
  constexpr std::uint32_t kReadExecute = 0x001200a9;  // plus FILE_EXECUTE
  // Includes the rights that rows below give to kOther one at a time: 0x2, 0x4, 0x10000, 0x40000
  // and 0x80000. Each must refuse the file by itself, so a rule that looked only for the full mask
  // would fail here.
  constexpr std::uint32_t kFull = 0x001f01ff;         // FILE_ALL_ACCESS
  constexpr std::uint32_t kAttributes = 0x00000100;   // FILE_WRITE_ATTRIBUTES
  const std::vector<AccessEntry> usual = {{Principal::kSystem, kFull},
                                          {Principal::kAdministrators, kFull},
                                          {Principal::kCurrentUser, kFull}};
  struct Case {
    const char* what;
    Principal owner;
    // No value and an empty list are opposites: on Windows a file without a DACL is open to
    // everyone, while an empty DACL grants nobody access. The first must be refused, the second
    // trusted.
    std::optional<std::vector<AccessEntry>> dacl;
    bool trusted;
  } cases[] = {
      {"ours, the usual entries", Principal::kCurrentUser, usual, true},
      {"installed by TrustedInstaller, users read",
       Principal::kTrustedInstaller,
       std::vector<AccessEntry>{{Principal::kTrustedInstaller, kFull},
                                {Principal::kSystem, 0x001301bf},
                                {Principal::kOther, kReadExecute}},
       true},
      {"owned by Administrators", Principal::kAdministrators, usual, true},
      {"owned by SYSTEM", Principal::kSystem, usual, true},
      {"the executable owner's", Principal::kExecutableOwner,
       std::vector<AccessEntry>{{Principal::kExecutableOwner, kFull},
                                {Principal::kOther, kRead}},
       true},
      {"another user's", Principal::kOther, usual, false},
      {"ours, without a DACL", Principal::kCurrentUser, std::nullopt, false},
      {"ours, an empty DACL", Principal::kCurrentUser,
       std::vector<AccessEntry>{}, true},
      {"ours, others may write data", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kCurrentUser, kFull},
                                {Principal::kOther, 0x00000002}},
       false},
      {"ours, others may append", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, 0x00000004}}, false},
      {"ours, others may delete it", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, 0x00010000}}, false},
      {"ours, others may change the DACL", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, 0x00040000}}, false},
      {"ours, others may take it over", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, 0x00080000}}, false},
      {"ours, others have generic write", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, 0x40000000}}, false},
      {"ours, others have generic all", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, 0x10000000}}, false},
      {"ours, others have full control", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, kFull}}, false},
      {"ours, others may only touch its attributes", Principal::kCurrentUser,
       std::vector<AccessEntry>{{Principal::kOther, kRead | kAttributes}},
       true},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const AccessEntry>> dacl;
    // An empty vector still sets `dacl`, to a span of no entries, so it stays distinct from no
    // DACL. The span only borrows the row's vector, which outlives the call.
    if (c.dacl) dacl = *c.dacl;
    EXPECT_EQ(ULite::TrustWindowsFile(c.owner, dacl), c.trusted) << c.what;
  }
}

}  // namespace
