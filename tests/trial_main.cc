// The tests' main on Windows, where a trial load starts the running
// executable anew: such a child tries the engine file and does nothing
// else. When KESTREL_TEST_TRIALS names a file, each trial child adds lines
// to it, so that a test can tell whether a trial ran and what its child
// was given:
//   "trial STATUS"         always;
//   "handle held" or "handle not held"
//                          when KESTREL_TEST_HANDLE gives, in hexadecimal,
//                          the value of a handle that the test holds on
//                          that file: whether the child holds it too;
//   "grandchild PID"       when KESTREL_TEST_GRANDCHILD is set: the child
//                          started a process that lingers, holding the
//                          child's output, until it is ended.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "lite/EngineGate.h"
#include "lite/Trust.h"
#include "lite/ULite.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

// Whether `value` is a handle of this process on the file at `path`.
bool HoldsFile(const char* value, const char* path) {
  // The value as the test wrote it: a number, not a pointer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto handle = reinterpret_cast<HANDLE>(
      static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 16)));
  // Asked first: the file opened by its name may take that very value.
  BY_HANDLE_FILE_INFORMATION held, expected;
  if (!::GetFileInformationByHandle(handle, &held)) return false;
  const HANDLE named =
      ::CreateFileA(path, FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  const bool same =
      named != INVALID_HANDLE_VALUE &&
      ::GetFileInformationByHandle(named, &expected) &&
      held.dwVolumeSerialNumber == expected.dwVolumeSerialNumber &&
      held.nFileIndexHigh == expected.nFileIndexHigh &&
      held.nFileIndexLow == expected.nFileIndexLow;
  if (named != INVALID_HANDLE_VALUE) ::CloseHandle(named);
  return same;
}

// Starts this executable to linger, with this process's standard handles;
// its process id, 0 when it could not be started.
unsigned long StartLingering() {
  char exe[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (length == 0 || length >= sizeof exe) return 0;
  std::string command = "\"" + std::string(exe) + "\"";
  ::SetEnvironmentVariableA("KESTREL_TEST_LINGER", "1");
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessA(exe, command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started))
    return 0;
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = platform::RunAsChild(
          testing_support::Real(), ULite::TrialChild, ULite::kTrustRule)) {
    if (const char* log = std::getenv("KESTREL_TEST_TRIALS")) {
      std::string lines = "trial " + std::to_string(*status) + "\n";
      if (const char* handle = std::getenv("KESTREL_TEST_HANDLE"))
        lines += HoldsFile(handle, log) ? "handle held\n" : "handle not held\n";
      if (std::getenv("KESTREL_TEST_GRANDCHILD"))
        lines += "grandchild " + std::to_string(StartLingering()) + "\n";
      if (std::FILE* file = std::fopen(log, "ab")) {
        std::fputs(lines.c_str(), file);
        std::fclose(file);
      }
    }
    return *status;
  }
  // What a trial child started: it lingers until it is ended, or for a
  // minute should nothing end it.
  if (std::getenv("KESTREL_TEST_LINGER")) {
    ::Sleep(60000);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
