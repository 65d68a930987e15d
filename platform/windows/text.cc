// Windows: text in code pages, the local time and its separator.
#include <windows.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/scoped.h"
#include "platform/status.h"
#include "platform/windows/internal.h"

namespace platform {

std::u16string CodePageToWide(std::string_view bytes, std::uint32_t code_page) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int units =
      ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::u16string text(static_cast<std::size_t>(units), u'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), size,
                        reinterpret_cast<wchar_t*>(text.data()), units);
  return text;
}

std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page) {
  const int units = static_cast<int>(text.size());
  // A caller's temporary outlives this call, and `wide` ends with it.
  // cppcheck-suppress danglingTemporaryLifetime
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int size = ::WideCharToMultiByte(code_page, 0, wide, units, nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, wide, units, bytes.data(), size, nullptr,
                        nullptr);
  return bytes;
}

std::string TextToUtf8(std::u16string_view text) {
  // The system's conversion already gives U+FFFD for a lone surrogate.
  return WideToCodePage(text, CP_UTF8);
}

std::u16string NarrowToWide(std::string_view text) {
  return CodePageToWide(text, CP_ACP);
}

std::string WideToNarrow(std::u16string_view text) {
  return WideToCodePage(text, CP_ACP);
}

DateTime LocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return DateTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds};
}

const std::string& TimeSeparator() {
  static const std::string separator = [] {
    char text[8] = {};
    const int length =
        ::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STIME, text, sizeof text);
    if (length == 1) return std::string();  // only the terminator: none
    if (length == 2) return std::string(1, text[0]);
    return std::string(":");
  }();
  return separator;
}

}  // namespace platform
