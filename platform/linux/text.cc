// Linux: text conversions, the local time and its separator.
#include <langinfo.h>
#include <locale.h>

#include <ctime>
#include <string_view>

#include "platform/linux/internal.h"
#include "platform/platform.h"
#include "platform/time_format.h"
#include "platform/utf8.h"

namespace platform {
namespace {

struct LocaleTraits {
  using Native = locale_t;
  static Native Invalid() { return nullptr; }
  static bool Free(Native locale) {
    ::freelocale(locale);
    return true;
  }
};

}  // namespace

std::u16string NarrowToWide(std::string_view text) { return DecodeUtf8(text); }

std::string WideToNarrow(std::u16string_view text) { return EncodeUtf8(text); }

std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page) {
  // Narrow text on this system is UTF-8 already.
  return code_page == kCodePageUtf8 ? EncodeUtf8(text) : std::string();
}

std::u16string CodePageToWide(std::string_view bytes, std::uint32_t code_page) {
  return code_page == kCodePageUtf8 ? DecodeUtf8(bytes) : std::u16string();
}

std::string TextToUtf8(std::u16string_view text) {
  return EncodeValidUtf8(text);
}

DateTime LocalNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return DateTime{local.tm_year + 1900,
                  local.tm_mon + 1,
                  local.tm_mday,
                  local.tm_hour,
                  local.tm_min,
                  local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000)};
}

const std::string& TimeSeparator() {
  static const std::string separator = [] {
    const Scoped<LocaleTraits> locale(::newlocale(LC_TIME_MASK, "", nullptr));
    if (!locale.valid()) return std::string(":");
    return TimeSeparatorFromFormat(::nl_langinfo_l(T_FMT, locale.get()));
  }();
  return separator;
}

}  // namespace platform
