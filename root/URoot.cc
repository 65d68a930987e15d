/*
 * Supplies the program's path, version and text helpers, mostly by passing what the platform layer
 * reports through small formatters. NowText hands the local clock to FormatDateTime, which reads
 * its pattern run by run and pads numbers with ZeroPad. The formatters take their input as
 * arguments, so they give the same result for the same values whatever the machine's state.
 */
#include "root/URoot.h"

#include <cctype>

namespace URoot {
namespace {

std::string TwoDigits(int value) { return ZeroPad("00", value); }

}  // namespace

std::string AppPath() { return platform::ExecutablePath(); }

std::string ExtractDir(std::string_view path) {
  return std::string(path.substr(0, platform::DirectoryLength(path)));
}

std::u16string AppDir() {
  return platform::NarrowToWide(ExtractDir(AppPath()));
}

std::string AppVersion() { return FormatVersion(platform::FileVersion()); }

std::string FormatVersion(
    const std::optional<std::array<std::uint16_t, 4>>& version) {
  if (!version) return "0.0.0.0";
  const auto& [major, minor, release, build] = *version;
  return std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(release) + "." + std::to_string(build);
}

std::u16string WideReplaceAll(std::u16string_view text,
                              std::u16string_view pattern,
                              std::u16string_view replacement) {
  // An empty pattern would match at `from` without moving it, and the loop below would not end.
  if (pattern.empty()) return std::u16string(text);
  std::u16string result;
  result.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::u16string_view::npos;
       at = text.find(pattern, from)) {
    // Copies the text since the last match, then the replacement. Searching resumes after the
    // match, so "aa" to "b" turns "aaa" into "ba".
    result.append(text, from, at - from).append(replacement);
    from = at + pattern.size();
  }
  return result.append(text.substr(from));
}

std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page) {
  return platform::WideToCodePage(text, code_page);
}

std::string NowText(std::string_view pattern) {
  return FormatDateTime(pattern, platform::LocalNow(),
                        platform::TimeSeparator());
}

std::string FormatDateTime(std::string_view pattern,
                           const platform::DateTime& moment,
                           std::string_view time_separator) {
  std::string result;
  for (std::size_t at = 0; at < pattern.size();) {
    const char letter = static_cast<char>(
        std::tolower(static_cast<unsigned char>(pattern[at])));
    // A run ignores case, so "Mm" counts as one run of two.
    std::size_t run = 1;
    while (at + run < pattern.size() && std::tolower(static_cast<unsigned char>(
                                            pattern[at + run])) == letter)
      ++run;
    // A single letter gives the number without a leading zero.
    const auto number = [&](int value) {
      return run == 1 ? std::to_string(value) : TwoDigits(value);
    };
    switch (letter) {
      case 'y':
        // Three or more letters give the full year; one or two give its last two digits, so 2005
        // becomes "05" even for a single "y".
        result += run > 2 ? ZeroPad("0000", moment.year)
                          : TwoDigits(moment.year % 100);
        break;
      case 'm':
        result += number(moment.month);
        break;
      case 'd':
        result += number(moment.day);
        break;
      case 'h':
        result += number(moment.hour);
        break;
      case 'n':
        // Minutes use "n" because "m" is the month wherever it stands.
        result += number(moment.minute);
        break;
      case 's':
        result += number(moment.second);
        break;
      case ':':
        for (std::size_t i = 0; i < run; ++i) result += time_separator;
        break;
      default:
        // Copied from the pattern itself, not from `letter`, so literal text keeps its case.
        result.append(pattern.substr(at, run));
        break;
    }
    at += run;
  }
  return result;
}

std::string ZeroPad(std::string_view pattern, std::int64_t value) {
  std::string digits = std::to_string(value);
  if (digits.size() >= pattern.size()) return digits;
  // For "0000" and 57, the pattern's last two characters go in front: "0057".
  return std::string(pattern.substr(digits.size())) + digits;
}

void TRoot::Notify(const std::u16string& text) {
  // Calling an empty std::function would throw, so the handler is tested first.
  if (OnMessage && Enabled) OnMessage(*this, text);
}

}  // namespace URoot
