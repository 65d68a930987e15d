// Windows: the engine library file, opened and judged by its DACL, and
// loading libraries.
#include <windows.h>
// These need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/windows/internal.h"

namespace platform {

void* OpenLibrary(const std::string& path) noexcept {
  return FitsAnsiCalls(path) ? ::LoadLibraryA(path.c_str())
                             : ::LoadLibraryW(Wide(WidePath(path)));
}

void* FindSymbol(void* library, const char* name) noexcept {
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(library), name));
}

bool LibraryTraits::Free(Native native) {
  return ::FreeLibrary(static_cast<HMODULE>(native)) != 0;
}

std::vector<BYTE> CurrentUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return {};
  const Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 ||
      !::GetTokenInformation(token, TokenUser, user.data(), size, &size))
    user.clear();
  return user;
}

namespace {

// The identities the trust rule names, looked up once.
class Principals {
 public:
  Principals() : user_(CurrentUser()) {
    PSID sid = nullptr;
    if (::ConvertStringSidToSidA(kTrustedInstaller, &sid)) {
      const LocalMemory owned(sid);
      trusted_installer_ = Copy(sid);
    }
    std::string exe = ExecutablePath();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!exe.empty() &&
        ::GetNamedSecurityInfoA(
            exe.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
            nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
      const LocalMemory owned(descriptor);
      executable_owner_ = Copy(owner);
    }
  }

  Principal Of(PSID sid) const {
    if (sid == nullptr || !::IsValidSid(sid)) return Principal::kOther;
    if (!user_.empty() &&
        ::EqualSid(sid,
                   reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid))
      return Principal::kCurrentUser;
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) return Principal::kSystem;
    if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
      return Principal::kAdministrators;
    if (Equal(sid, trusted_installer_)) return Principal::kTrustedInstaller;
    if (Equal(sid, executable_owner_)) return Principal::kExecutableOwner;
    return Principal::kOther;
  }

 private:
  static constexpr char kTrustedInstaller[] =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

  static std::vector<BYTE> Copy(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return {};
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
  }
  static bool Equal(PSID sid, const std::vector<BYTE>& other) {
    return !other.empty() &&
           ::EqualSid(sid, const_cast<BYTE*>(other.data())) != 0;
  }

  std::vector<BYTE> user_;  // a TOKEN_USER
  std::vector<BYTE> trusted_installer_;
  std::vector<BYTE> executable_owner_;
};

// The file's owner and the allow entries of its DACL that apply to the
// file itself, judged by the trust rule.
bool TrustedFile(HANDLE file, const TrustRule& rule) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  const LocalMemory owned(descriptor);
  static const Principals principals;
  const Principal owner_is = principals.Of(owner);
  if (dacl == nullptr) return rule.windows_file(owner_is, std::nullopt);
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    // Every allow entry starts with the rights it grants.
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // OWNER RIGHTS stands for whoever owns the file.
        entries.push_back({::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)
                               ? owner_is
                               : principals.Of(sid),
                           allowed->Mask});
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Kinds that a file does not use: counted as anyone's.
        entries.push_back({Principal::kOther, allowed->Mask});
        break;
      default:  // denials and audit entries grant nothing
        break;
    }
  }
  return rule.windows_file(owner_is, entries);
}

}  // namespace

EngineFile OpenEngineFile(const std::string& path, const TrustRule& rule) {
  // Others may read it, as the loader must, but nobody may write, rename
  // or delete it while it is open.
  File file =
      OwnFile(OpenPath(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  if (!file.valid())
    return ::GetLastError() == ERROR_SHARING_VIOLATION
               ? EngineFile::SharingViolation()
               : EngineFile();
  const HANDLE handle = Native(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return {};
  const bool trusted = TrustedFile(handle, rule);
  return EngineFile(std::move(file), path,
                    Join64(info.nFileSizeHigh, info.nFileSizeLow), trusted,
                    false);
}

// Windows loads a library only by its name.
// The loader changes no rights outside the image it maps.
bool ChangesOnlyItsOwnMemory(const File&) noexcept { return true; }

void* LoadOpenFile(const File&) noexcept { return nullptr; }

// The file cannot change while it is open as it is: loading it by its path
// loads what was checked.
bool MayLoadByPath(const File&, const std::string&) noexcept { return true; }

}  // namespace platform
