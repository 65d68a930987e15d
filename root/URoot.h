// Foundation: what the running executable is, text operations, and the
// base class of the program's objects. It may call platform/ and nothing
// else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace URoot {

// Full path of the running executable (narrow text); empty when it is not
// known.
std::string AppPath();

// Directory part of `path`, its last separator included; empty when there
// is no separator.
std::string ExtractDir(std::string_view path);

// Directory of the running executable, ending with its separator; empty
// when it is not known.
std::u16string AppDir();

// The executable's file version, "major.minor.release.build"; "0.0.0.0"
// when it carries no version record.
std::string AppVersion();
// `version` in that form; "0.0.0.0" for nullopt.
std::string FormatVersion(
    const std::optional<std::array<std::uint16_t, 4>>& version);

// `text` with every occurrence of `pattern` replaced, left to right; the
// replacements are not searched again. An empty pattern changes nothing.
std::u16string WideReplaceAll(std::u16string_view text,
                              std::u16string_view pattern,
                              std::u16string_view replacement);

// The bytes of `text` in `code_page`; empty for a code page the system
// cannot convert to.
std::string WideToCodePage(std::u16string_view text, std::uint32_t code_page);

// The local date and time now, formatted by `pattern` ("yyyy-MM-dd
// HH:nn:ss") with the user's time separator.
std::string NowText(std::string_view pattern);
// `moment` formatted by `pattern`, each ":" given as `time_separator`.
// Letters count in either case: up to two y give the year in two digits,
// more in four; m, d, h, n and s the month, day, hour, minute and second,
// without a leading zero for one letter and in two digits for more.
// Anything else is copied.
std::string FormatDateTime(std::string_view pattern,
                           const platform::DateTime& moment,
                           std::string_view time_separator);

// `value` in decimal, filled from the left with the end of `pattern` up to
// the pattern's length; never cut.
std::string ZeroPad(std::string_view pattern, std::int64_t value);

// Base class of the program's objects: a notification event that can be
// switched off, a text and a tag.
class TRoot {
 public:
  using TMessageEvent =
      std::function<void(TRoot& sender, const std::u16string& text)>;

  TRoot() = default;
  TRoot(const TRoot&) = delete;
  TRoot& operator=(const TRoot&) = delete;
  virtual ~TRoot() = default;

  // Its Text.
  virtual std::string GetText() const { return Text; }

  // Hands `text` to OnMessage when a handler is set and Enabled is true.
  // What the handler throws reaches the caller.
  void Notify(const std::u16string& text);

  bool Enabled = true;
  std::string Text;
  TMessageEvent OnMessage;
  std::int32_t Tag = 0;
};

}  // namespace URoot
