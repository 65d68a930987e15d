#include "platform/time_format.h"

#include "platform/utf8.h"

namespace platform {
namespace {

// Position just past the first conversion whose letter is one of
// `letters` (an E or O modifier may stand before it), or npos.
std::size_t PastConversion(std::string_view format, std::string_view letters,
                           std::size_t from, std::size_t* start) {
  for (std::size_t i = from; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t letter = i + 1;
    if (format[letter] == '%') {  // a literal percent sign
      i = letter;
      continue;
    }
    if ((format[letter] == 'E' || format[letter] == 'O') &&
        letter + 1 < format.size())
      ++letter;
    if (letters.find(format[letter]) != std::string_view::npos) {
      *start = i;
      return letter + 1;
    }
    i = letter;
  }
  return std::string_view::npos;
}

}  // namespace

std::string TimeSeparatorFromFormat(std::string_view format) {
  // A locale may write units after each number instead ("%H时%M分%S秒"):
  // only a mark that stands both between hours and minutes and between
  // minutes and seconds separates them.
  std::size_t hour_start = 0;
  const std::size_t after_hour = PastConversion(format, "HIkl", 0, &hour_start);
  if (after_hour == std::string_view::npos) return ":";
  std::size_t minute_start = 0;
  const std::size_t after_minute =
      PastConversion(format, "M", after_hour, &minute_start);
  if (after_minute == std::string_view::npos) return ":";
  std::size_t second_start = 0;
  if (PastConversion(format, "S", after_minute, &second_start) ==
      std::string_view::npos)
    return ":";
  const std::string_view between =
      format.substr(after_hour, minute_start - after_hour);
  if (between != format.substr(after_minute, second_start - after_minute))
    return ":";
  if (between.empty()) return "";
  if (DecodeUtf8(between).size() != 1) return ":";
  return std::string(between);
}

}  // namespace platform
