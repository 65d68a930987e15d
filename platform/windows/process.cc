// Windows: the process, its console streams, clock, random bytes, version
// record and resources.
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/windows/internal.h"

namespace platform {

std::string ReadExecutablePath() {
  return ModuleFileName<char>(::GetModuleFileNameA);
}

std::string ErrorText(int code) {
  // A GetLastError() code or an HRESULT, shown unsigned either way.
  const auto error = static_cast<DWORD>(code);
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  const LocalMemory owned(text);
  std::string message = length > 0 ? std::string(text, length) : "";
  while (!message.empty() && (message.back() == '\r' ||
                              message.back() == '\n' || message.back() == '.'))
    message.pop_back();
  return message + " (error " + std::to_string(error) + ")";
}

Status WriteStandardOutput(std::string_view bytes) {
  if (WriteAllTo(::GetStdHandle(STD_OUTPUT_HANDLE), bytes)) return {};
  return Status(Status::Kind::kFailed, "write", "standard output",
                static_cast<int>(::GetLastError()));
}

// The main thread's stack is reserved when the program is built.
std::optional<std::size_t> StackLimit() { return std::nullopt; }

void System::Sleep(std::chrono::milliseconds time) {
  ::Sleep(static_cast<DWORD>(time.count()));
}

std::optional<Bytes> ExecutableResource(std::string_view type,
                                        std::string_view name) {
  // Resource names and types compare without regard to letter case.
  const std::string type_text(type), name_text(name);
  HRSRC found = ::FindResourceA(nullptr, name_text.c_str(), type_text.c_str());
  if (found == nullptr) return std::nullopt;
  const DWORD size = ::SizeofResource(nullptr, found);
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (bytes == nullptr) return std::nullopt;
  return Bytes(static_cast<const std::uint8_t*>(bytes), size);
}

void MarkConsoleProgram() {
  // Failures are reported on the standard streams, never in a dialog.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
}

void ReportToStderr(std::string_view bytes) noexcept {
  const HANDLE stderr_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // A console shows bytes in its own code page, which need not be the
  // process's (under UTF-8 as the process's code page it rarely is).
  if (::GetConsoleMode(stderr_handle, &mode)) {
    const UINT console = ::GetConsoleOutputCP();
    if (console != 0 && console != ::GetACP()) {
      try {
        WriteAllTo(stderr_handle, WideToCodePage(NarrowToWide(bytes), console));
        return;
      } catch (const std::bad_alloc&) {
        // Out of memory: the bytes as they are rather than nothing.
      }
    }
  }
  WriteAllTo(stderr_handle, bytes);
}

void ReportToStdout(std::string_view bytes) noexcept {
  WriteAllTo(::GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

std::int64_t System::FileClock() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return SinceUnixEpoch(now);
}

std::optional<std::array<std::uint16_t, 4>> FileVersion() {
  const std::string path = ExecutablePath();
  DWORD ignored = 0;
  const bool ansi = FitsAnsiCalls(path);
  const std::u16string wide = ansi ? std::u16string() : WidePath(path);
  const DWORD size = ansi ? ::GetFileVersionInfoSizeA(path.c_str(), &ignored)
                          : ::GetFileVersionInfoSizeW(Wide(wide), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> record(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  const bool read =
      ansi ? ::GetFileVersionInfoA(path.c_str(), 0, size, record.data())
           : ::GetFileVersionInfoW(Wide(wide), 0, size, record.data());
  if (!read ||
      !::VerQueryValueA(record.data(), "\\", reinterpret_cast<void**>(&fixed),
                        &fixed_size) ||
      fixed == nullptr || fixed_size < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  return std::array<std::uint16_t, 4>{
      HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
}

Guid System::NewGuid() {
  GUID guid;
  const HRESULT result = ::CoCreateGuid(&guid);
  if (FAILED(result))
    throw runtime::ProgramError("Random source error",
                                "CoCreateGuid: " + ErrorText(result), nullptr);
  Guid bytes;
  static_assert(sizeof guid == sizeof bytes);
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

namespace {

WSADATA socket_layer;  // filled by the start call; nothing reads it

}  // namespace

void StartSockets() noexcept { ::WSAStartup(0x0101, &socket_layer); }

void StopSockets() noexcept { ::WSACleanup(); }

}  // namespace platform
